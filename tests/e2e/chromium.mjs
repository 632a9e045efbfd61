// Headless Chromium for the browser tests: found on PATH (users' browsers live in many
// places; the tests use Debian's), started through playwright-core with the flags that keep
// it off the network, and without its sandbox only when running as root, where it would not
// start otherwise. playwright-core is looked up through NODE_PATH (the tests install it in
// the build tree).
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

function findOnPath(program) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, program);
    if (dir && existsSync(candidate)) {
      return candidate;
    }
  }
  return null;
}

// A persistent browser context in the profile directory; options go to playwright-core.
// Exits the process with a clear message when there is no chromium.
export async function launchHeadless(profile, options = {}) {
  const executablePath = findOnPath('chromium');
  if (!executablePath) {
    console.error('driver: chromium not found on PATH (package chromium)');
    process.exit(1);
  }
  // NODE_PATH does not apply to ES module imports; resolve through require instead.
  const { chromium } = createRequire(import.meta.url)('playwright-core');
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: !isRoot,
    ...options,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(isRoot ? ['--no-sandbox'] : []),
    ],
  });
}
