// The demo page: boots the guest built by build-guest.sh in v86 when its files are beside
// the page, and otherwise one that the user chooses from disk (an ISO image, or a kernel
// and an initrd, with a BIOS); connects its network card to the gateway through bridge.js
// and shows the state, the frame counts, the serial console and, for a chosen guest, the
// screen. The URL and token come from the form or from the page's URL fragment, which
// browsers never send to a server.
import { attachV86 } from '../bridge.js';
import { V86 } from './build/v86/libv86.mjs';

const $ = (id) => document.getElementById(id);
const CONSOLE_LIMIT = 200000; // characters kept in the console view

const params = new URLSearchParams(location.hash.slice(1));
// virtio-net unless NE2000 is asked for: it moves many times more frames per second in v86.
const nic = params.get('nic') === 'ne2k' ? 'ne2k' : 'virtio';
$('nic').value = nic;
// The windowed TCP unless the stop-and-wait one is asked for (tcp=stop-and-wait), as a
// comparison of the two needs.
const stopAndWait = params.get('tcp') === 'stop-and-wait';
// A port of the guest to reach from this computer (forward=80: the guest's web server), through
// a host port that the gateway picks from those its operator allows (--forward-ports).
const forwardPort = /^[1-9]\d{0,4}$/.test(params.get('forward') ?? '') && Number(params.get('forward')) <= 65535
  ? Number(params.get('forward')) : 0;
const keptFragment = () =>
  `#nic=${nic}${stopAndWait ? '&tcp=stop-and-wait' : ''}${forwardPort ? `&forward=${forwardPort}` : ''}`;
if (params.get('url')) {
  $('url').value = params.get('url');
}
if (params.get('token')) {
  $('token').value = params.get('token');
  // Out of the address bar, bookmarks and history once read; the card and TCP choices stay.
  history.replaceState(null, '', `${location.pathname}${keptFragment()}`);
}

const GUEST = './build/guest/';
const DEMO_CMDLINE = 'console=ttyS0 quiet loglevel=1 tsc=reliable mitigations=off random.trust_cpu=on';
let emulator = null;

// What became of the forward, for the state line: the address to open, or why there is none.
function forwardText(ready, url) {
  const outcome = ready?.forwards?.[0];
  if (!forwardPort || !outcome) {
    return '';
  }
  if (outcome.port === undefined) {
    return `; the guest's port ${forwardPort} is not forwarded (${outcome.refused})`;
  }
  const host = new URL(url.replace(/^ws/i, 'http')).hostname;
  return `; the guest's port ${forwardPort} is at http://${host}:${outcome.port}/`;
}

// The machine, with what every guest shares; the demo guest runs headless on its serial
// console, a chosen one gets the screen and the keyboard as well.
function boot(files, withScreen) {
  const machine = {
    wasm_path: './build/v86/v86.wasm',
    memory_size: 128 * 1024 * 1024,
    vga_memory_size: 2 * 1024 * 1024,
    net_device: { type: nic },
    disable_keyboard: !withScreen,
    disable_mouse: !withScreen,
    disable_speaker: true,
    autostart: true,
    ...files,
  };
  if (withScreen) {
    $('screen').hidden = false;
    machine.screen_container = $('screen');
  }
  emulator = new V86(machine);
  emulator.add_listener('emulator-started', () => setGuest('booting'));
  emulator.add_listener('serial0-output-byte', serialByte);
  window.demo.emulator = emulator;
}

// Whether a file of the demo guest is beside the page.
async function present(name) {
  try {
    const answer = await fetch(GUEST + name, { method: 'HEAD', cache: 'no-store' });
    return answer.ok;
  } catch {
    return false;
  }
}

async function readFile(input) {
  const file = $(input).files[0];
  return file ? { buffer: await file.arrayBuffer() } : null;
}

// The user's own guest, from the chooser's form.
async function bootChosen() {
  const [bios, vgaBios, iso, kernel, initrd] = await Promise.all(
    ['bios-file', 'vgabios-file', 'iso-file', 'kernel-file', 'initrd-file'].map(readFile));
  const biosBeside = !bios && (await present('bios.bin'));
  if (!bios && !biosBeside) {
    throw new Error('Choose a BIOS file (bios.bin) first.');
  }
  if (!iso && !kernel) {
    throw new Error('Choose an ISO image, or a kernel (and its initrd).');
  }
  const files = {
    bios: bios ?? { url: GUEST + 'bios.bin' },
    vga_bios: vgaBios ?? (biosBeside && (await present('vgabios.bin')) ? { url: GUEST + 'vgabios.bin' } : undefined),
  };
  if (iso) {
    files.cdrom = iso;
  } else {
    files.bzimage = kernel;
    files.cmdline = $('cmdline').value.trim();
    if (initrd) {
      files.initrd = initrd;
    }
  }
  $('chooser').hidden = true;
  boot(files, true);
}

$('chooser-form').addEventListener('submit', (event) => {
  event.preventDefault();
  $('chooser-error').textContent = '';
  bootChosen().then(() => {
    if ($('url').value && $('token').value) {
      connectGateway();
    }
  }, (error) => {
    $('chooser-error').textContent = error.message;
  });
});

// ---- Serial console ---------------------------------------------------------------------
let consoleText = '';
let pending = '';
let escape = null; // the escape sequence being skipped, if any
let renderQueued = false;
function serialByte(byte) {
  const c = String.fromCharCode(byte);
  if (escape !== null) {
    escape += c;
    // CSI sequences end with a letter; a lone ESC with something else is two characters.
    if ((escape.length > 1 && /[A-Za-z~]/.test(c)) || (escape.length === 1 && c !== '[')) {
      escape = null;
    }
    return;
  }
  if (byte === 0x1b) {
    escape = '';
  } else if (byte === 0x08) {
    pending += '\b';
  } else if (byte === 0x0a || byte === 0x09 || (byte >= 0x20 && byte < 0x7f)) {
    pending += c;
  }
  if (!renderQueued) {
    renderQueued = true;
    requestAnimationFrame(renderConsole);
  }
}

function renderConsole() {
  renderQueued = false;
  for (const c of pending) {
    consoleText = c === '\b' ? consoleText.slice(0, -1) : consoleText + c;
  }
  pending = '';
  if (consoleText.length > CONSOLE_LIMIT) {
    consoleText = consoleText.slice(-CONSOLE_LIMIT);
  }
  const view = $('console');
  const atBottom = view.scrollTop + view.clientHeight >= view.scrollHeight - 20;
  view.textContent = consoleText;
  if (atBottom) {
    view.scrollTop = view.scrollHeight;
  }
  if (/guest: ready/.test(consoleText)) {
    setGuest(/guest: lease /.test(consoleText) ? 'running, has its lease' : 'running, waiting for a lease');
  }
}

$('console-form').addEventListener('submit', (event) => {
  event.preventDefault();
  emulator?.serial0_send($('console-input').value + '\r');
  $('console-input').value = '';
});
$('console-input').addEventListener('keydown', (event) => {
  if (event.ctrlKey && (event.key === 'c' || event.key === 'd')) {
    event.preventDefault();
    emulator?.serial0_send(event.key === 'c' ? '\x03' : '\x04');
  }
});

function setGuest(text) {
  $('guest-state').textContent = text;
}

// ---- The gateway ------------------------------------------------------------------------
let attached = null;

function showState(state, text) {
  $('state').dataset.state = state;
  $('state').textContent = text;
  $('connect').disabled = state === 'open' || state === 'connecting' || state === 'reconnecting';
  $('disconnect').disabled = !$('connect').disabled;
}

setInterval(() => {
  if (attached) {
    $('to-gateway').textContent = attached.stats.toGateway;
    $('to-guest').textContent = attached.stats.toGuest;
    const lost = attached.stats.dropped + attached.stats.refused;
    $('dropped').textContent = lost;
    $('dropped-wrap').hidden = lost === 0;
  }
}, 250);

function connectGateway() {
  if (!emulator) {
    showState('closed', 'choose a guest and boot it first');
    return;
  }
  const url = $('url').value.trim();
  // A pasted banner line ("Connection token: …") works as well as the token alone.
  const token = $('token').value.trim().replace(/^Connection token:\s*/i, '');
  $('token').value = token;
  attached?.detach();
  showState('connecting', `connecting to ${url}`);
  let handle;
  try {
    handle = attachV86(emulator, {
      url,
      token,
      reconnect: true,
      stopAndWait,
      forward: forwardPort ? [`tcp:0:${forwardPort}`] : undefined,
      onstate: (state, info) => {
        if (handle !== attached) {
          return;
        }
        const text = state === 'open'
          ? `connected, guest address ${handle.link?.ready.guest ?? info.ready?.guest}, TCP ${handle.link?.ready.tcp ?? info.ready?.tcp ?? 'stop-and-wait'}${info.reason === 'reconnected' ? ' (connected again: open TCP connections were lost)' : ''}${forwardText(handle.link?.ready ?? info.ready, url)}`
          : state === 'reconnecting' ? `connection lost, trying again: ${info.message}` : info.message;
        showState(state, text);
      },
      onerror: (error) => console.warn(error.message),
    });
  } catch (error) {
    showState('closed', error.message);
    return;
  }
  attached = handle;
  handle.ready.catch(() => {}); // shown through onstate
}

$('connect-form').addEventListener('submit', (event) => {
  event.preventDefault();
  connectGateway();
});
$('disconnect').addEventListener('click', () => {
  attached?.detach();
  showState('closed', 'disconnected');
});
$('nic').addEventListener('change', () => {
  // The card is part of the emulated machine: changing it means booting again.
  const next = new URLSearchParams(location.hash.slice(1));
  next.set('nic', $('nic').value);
  location.hash = next.toString();
  location.reload();
});

// For scripts that drive the page (the end-to-end test reads the same elements a person sees).
window.demo = { emulator, get attached() { return attached; }, consoleText: () => consoleText + pending };

// The demo guest when it is beside the page, the chooser otherwise.
const demoGuest = (await Promise.all(['bzImage', 'initrd.img', 'bios.bin'].map(present))).every(Boolean);
if (demoGuest) {
  boot({
    bios: { url: GUEST + 'bios.bin' },
    vga_bios: { url: GUEST + 'vgabios.bin' },
    bzimage: { url: GUEST + 'bzImage' },
    initrd: { url: GUEST + 'initrd.img' },
    cmdline: DEMO_CMDLINE,
  }, false);
  if (params.get('url') && params.get('token')) {
    connectGateway();
  }
} else {
  $('chooser').hidden = false;
  setGuest('not booted: choose one above');
}
