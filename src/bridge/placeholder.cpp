// Placeholder until the bridge is built.
