// Placeholder until start-up is built.
