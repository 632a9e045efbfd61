// The host's side of the UDP forward's end to end: SENDERS sockets of their own each send
// COUNT datagrams (1 to 1472 bytes) to the forwarded port on 127.0.0.1, one at a time, and each
// must get its own datagram back unchanged from that port within 5 s. Prints the figures on one
// line and exits 0 when every echo came back intact, 1 otherwise.
//
// Usage: node udp_echoes.mjs PORT SENDERS COUNT
import dgram from 'node:dgram';
import { randomBytes } from 'node:crypto';

const [port, senders, count] = process.argv.slice(2).map(Number);
const sizes = [1, 100, 512, 1000, 1472];

function exchange(socket, datagram) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      socket.removeListener('message', onMessage);
      resolve({ ok: false, why: 'no echo within 5 s' });
    }, 5000);
    function onMessage(message, from) {
      clearTimeout(timer);
      socket.removeListener('message', onMessage);
      if (from.port !== port) {
        resolve({ ok: false, why: `echo from port ${from.port}` });
      } else if (!message.equals(datagram)) {
        resolve({ ok: false, why: `echo of ${message.length} bytes differs from the ${datagram.length} sent` });
      } else {
        resolve({ ok: true });
      }
    }
    socket.on('message', onMessage);
    socket.send(datagram, port, '127.0.0.1');
  });
}

const sockets = await Promise.all(Array.from({ length: senders }, () => new Promise((resolve) => {
  const socket = dgram.createSocket('udp4');
  socket.bind(0, '127.0.0.1', () => resolve(socket));
})));
let good = 0;
const failures = [];
const started = process.hrtime.bigint();
// The senders take turns, so that each echo must find its own sender among the others.
for (let i = 0; i < count; i++) {
  for (const [s, socket] of sockets.entries()) {
    const outcome = await exchange(socket, randomBytes(sizes[(i + s) % sizes.length]));
    if (outcome.ok) {
      good++;
    } else {
      failures.push(`sender ${s}, datagram ${i}: ${outcome.why}`);
    }
  }
}
const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
for (const socket of sockets) {
  socket.close();
}
console.log(`udp: ${good} of ${senders * count} echoes intact from ${senders} senders,` +
  ` ${(elapsedMs / (senders * count)).toFixed(2)} ms per round trip`);
for (const failure of failures.slice(0, 5)) {
  console.log(`udp: ${failure}`);
}
process.exit(good === senders * count ? 0 : 1);
