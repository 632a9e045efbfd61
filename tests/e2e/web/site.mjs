// What the drivers of the demo page share: the browser client's site, served like
// `python3 -m http.server` in clients/web on a free loopback port with the demo's build folder
// taken from the build tree, and the way a run shows why it failed and keeps a screenshot.
import { existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
};

// Resolves to the listening server once it is bound; its address() gives the port.
export async function serveSite(site, build) {
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(req.url.split(/[?#]/)[0]);
    if (name.endsWith('/')) {
      name += 'index.html';
    }
    const file = name.startsWith('/demo/build/')
      ? path.join(build, name.slice('/demo/build/'.length))
      : path.join(site, name);
    const inside = file.startsWith(path.resolve(site) + path.sep) || file.startsWith(path.resolve(build) + path.sep);
    if (name.includes('..') || !inside || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// A failed run's first line of error and the end of the guest's console, which usually says why.
export async function explainFailure(err, page) {
  console.log(`driver: ${err.message.split('\n')[0]}`);
  if (page) {
    const text = await page.textContent('#console').catch(() => '');
    console.log(`driver: console so far:\n${text.slice(-3000)}`);
  }
}

export async function keepScreenshot(page, file) {
  await page?.screenshot({ path: file, fullPage: true }).catch((err) =>
    console.log(`driver: no screenshot: ${err.message}`));
}
