// The far side of the guest's traffic in the end-to-end test, all on one address inside
// the test's own network namespace:
//   - HTTP: GET of the files in --dir (the small page, the small files and the 1 MiB file);
//   - upload sink (TCP): reads until the client half-closes, then answers
//     "<sha256 hex> <byte count>\n" and records the same line in --record;
//   - a tiny DNS responder (UDP): an A query for --udp-name gets --udp-addr, an AAAA query
//     an empty success, anything else a name error. The guest reaches it through the
//     gateway's UDP relay, so it proves a UDP round trip with content chosen per run.
// Prints "host-servers: ready" once every socket listens.
import { createHash } from 'node:crypto';
import dgram from 'node:dgram';
import { appendFileSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    address: { type: 'string' },
    dir: { type: 'string' },
    'http-port': { type: 'string', default: '80' },
    'upload-port': { type: 'string', default: '9000' },
    'dns-port': { type: 'string', default: '53' },
    'udp-name': { type: 'string' },
    'udp-addr': { type: 'string' },
    record: { type: 'string' },
  },
});
for (const required of ['address', 'dir', 'udp-name', 'udp-addr', 'record']) {
  if (!opt[required]) {
    console.error(`host-servers: --${required} is required`);
    process.exit(2);
  }
}

function listening(server, what, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.once('listening', () => {
      console.log(`host-servers: ${what} on ${opt.address}:${port}`);
      resolve();
    });
  });
}

const web = http.createServer((req, res) => {
  const name = path.basename(decodeURIComponent(req.url.split('?')[0]));
  let body;
  try {
    body = readFileSync(path.join(opt.dir, name));
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
    return;
  }
  res.writeHead(200, {
    'Content-Type': name.endsWith('.html') ? 'text/html' : 'application/octet-stream',
    'Content-Length': body.length,
  });
  res.end(body);
});
const webUp = listening(web, 'http', opt['http-port']);
web.listen(Number(opt['http-port']), opt.address);

const sink = net.createServer((socket) => {
  const hash = createHash('sha256');
  let bytes = 0;
  const started = process.hrtime.bigint();
  socket.on('data', (chunk) => {
    hash.update(chunk);
    bytes += chunk.length;
  });
  socket.on('end', () => {
    const ms = Number((process.hrtime.bigint() - started) / 1000000n);
    const line = `${hash.digest('hex')} ${bytes}`;
    appendFileSync(opt.record, `${line} ${ms}\n`);
    socket.end(`${line}\n`);
  });
  socket.on('error', (err) => console.error(`host-servers: upload: ${err.message}`));
});
const sinkUp = listening(sink, 'upload sink', opt['upload-port']);
sink.listen({ port: Number(opt['upload-port']), host: opt.address, allowHalfOpen: true });

// DNS message layout (RFC 1035): 12-byte header, then the question.
const dnsHeaderBytes = 12;
const typeA = 1;
const typeAAAA = 28;

function dnsAnswer(query) {
  if (query.length < dnsHeaderBytes + 5) {
    return null;
  }
  const labels = [];
  let pos = dnsHeaderBytes;
  while (pos < query.length && query[pos] !== 0) {
    const len = query[pos];
    if (len > 63 || pos + 1 + len > query.length) {
      return null;
    }
    labels.push(query.subarray(pos + 1, pos + 1 + len).toString('latin1'));
    pos += 1 + len;
  }
  if (pos + 5 > query.length) {
    return null;
  }
  const qtype = query.readUInt16BE(pos + 1);
  const question = query.subarray(dnsHeaderBytes, pos + 5);
  const name = labels.join('.').toLowerCase();
  const known = name === opt['udp-name'].toLowerCase();
  const answers = [];
  if (known && qtype === typeA) {
    const record = Buffer.alloc(16);
    record.writeUInt16BE(0xc00c, 0);
    record.writeUInt16BE(typeA, 2);
    record.writeUInt16BE(1, 4);
    record.writeUInt32BE(60, 6);
    record.writeUInt16BE(4, 10);
    opt['udp-addr'].split('.').forEach((part, i) => (record[12 + i] = Number(part)));
    answers.push(record);
  }
  const header = Buffer.alloc(dnsHeaderBytes);
  query.copy(header, 0, 0, 2);
  const nameError = !known || (qtype !== typeA && qtype !== typeAAAA);
  header.writeUInt16BE(nameError ? 0x8183 : 0x8180, 2);
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(answers.length, 6);
  return Buffer.concat([header, question, ...answers]);
}

const dns = dgram.createSocket('udp4');
dns.on('message', (query, from) => {
  const answer = dnsAnswer(query);
  if (answer) {
    dns.send(answer, from.port, from.address);
  }
});
const dnsUp = listening(dns, 'dns', opt['dns-port']);
dns.bind(Number(opt['dns-port']), opt.address);

Promise.all([webUp, sinkUp, dnsUp]).then(
  () => console.log('host-servers: ready'),
  (err) => {
    console.error(`host-servers: ${err.message}`);
    process.exit(1);
  },
);
