// Client side of the gateway's WebSocket bridge, for browser pages and for Node.js: opens a
// session (hello with the token, then the ready message), carries one Ethernet frame per
// binary message both ways, and optionally connects again after a drop. attachV86 hooks the
// network card of a v86 emulator to such a session. No dependencies, no build step.

// Ethernet frames the gateway takes: at least the 14-byte header, at most 1522 bytes (room
// for a 1500-byte payload behind the header and two VLAN tags). It silently ignores anything
// outside that range, so the link refuses such frames rather than lose them unseen.
export const MIN_FRAME = 14;
export const MAX_FRAME = 1522;

// The gateway closes a session whose hello does not arrive within 12 s of the handshake,
// so waiting longer than that for the ready message cannot help.
export const DEFAULT_READY_TIMEOUT = 10000;

// The token the gateway prints, or one signed by the site's backend for a gateway started with
// --token-secret (v1.EXPIRY.ID.MAC: docs/extensions.md).
const TOKEN_PATTERN = /^(?:[0-9a-f]{32}|v1\.\d{1,12}\.[A-Za-z0-9_-]{1,64}\.[A-Za-z0-9_-]{43})$/;
// Hosts that a browser lets an https page reach over plain ws://, being this very machine.
const LOOPBACK_HOST = /^(?:localhost|127(?:\.\d{1,3}){3}|\[::1\])$/i;
const DOTTED_QUAD = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const OPEN = 1;
// The hello and ready member of the windowed TCP towards the guest (docs/extensions.md).
const TCP_MEMBER = 'x-veskar-tcp';
// The hello and ready member of lasting sessions: long idle limits, resets the guest sees,
// larger tables and pings that keep the link up (docs/extensions.md).
const SESSIONS_MEMBER = 'x-veskar-sessions';
// The name of a lasting session's gateway, for coming back to it after a drop.
const RESUME_MEMBER = 'x-veskar-resume';
// The hello and ready member of forwarded ports: host ports that lead to the guest's ports, when
// the gateway's operator allows them (docs/extensions.md).
const FORWARD_MEMBER = 'x-veskar-forward';

/** An error with a stable `code` for programs and a message for people. */
export class BridgeError extends Error {
  constructor(code, message, cause) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'BridgeError';
    this.code = code;
  }
}

function pickWebSocket(given) {
  const ctor = given ?? globalThis.WebSocket;
  if (typeof ctor !== 'function') {
    throw new BridgeError('no-websocket',
      'No WebSocket class: pass one as options.WebSocket (in Node.js, the ws package\'s WebSocket)');
  }
  return ctor;
}

function checkOptions(options) {
  const { url, token } = options ?? {};
  if (typeof url !== 'string' || !/^wss?:\/\/[^/]+/i.test(url)) {
    throw new BridgeError('bad-options',
      `The gateway URL must be a ws:// or wss:// URL such as ws://127.0.0.1:8765/bridge (got ${JSON.stringify(url)})`);
  }
  if (typeof token !== 'string' || !TOKEN_PATTERN.test(token)) {
    throw new BridgeError('bad-options',
      'The token must be the 32 lower-case hexadecimal characters that the gateway printed as "Connection token:", ' +
      'or a token that the site issued for it (v1.EXPIRY.ID.MAC)');
  }
  // A page served over https may not open ws:// to another host (mixed content): the
  // browser fails the connection, in some browsers only after a long wait or with nothing
  // but a console line, so say so at once.
  if (globalThis.location?.protocol === 'https:' && /^ws:/i.test(url)) {
    const host = url.slice('ws://'.length).split(/[/?#]/)[0].replace(/:\d+$/, '');
    if (!LOOPBACK_HOST.test(host)) {
      throw new BridgeError('insecure-url',
        `This page was loaded over https, and the browser does not let it open ${url} (plain ws:// to another ` +
        'host is mixed content): use the gateway\'s wss:// URL, behind a TLS proxy such as nginx or with the ' +
        'gateway\'s own TLS');
    }
  }
  const readyTimeout = options.readyTimeout ?? DEFAULT_READY_TIMEOUT;
  if (!(readyTimeout > 0)) {
    throw new BridgeError('bad-options', 'readyTimeout must be a positive number of milliseconds');
  }
  return readyTimeout;
}

// The ready message as the gateway writes it: type "ready", four dotted-quad addresses and
// the allowPrivate switch. Anything else means that the peer is not this gateway.
function parseReady(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value) || value.type !== 'ready') {
    return null;
  }
  for (const field of ['gateway', 'guest', 'mask', 'dns']) {
    if (typeof value[field] !== 'string' || !DOTTED_QUAD.test(value[field])) {
      return null;
    }
  }
  if (typeof value.allowPrivate !== 'boolean') {
    return null;
  }
  const ready = {
    gateway: value.gateway,
    guest: value.guest,
    mask: value.mask,
    dns: value.dns,
    allowPrivate: value.allowPrivate,
  };
  // The answer to the TCP request: which sender the session has. A gateway that does not
  // know the request leaves it out, and the session has the stop-and-wait TCP.
  if (typeof value[TCP_MEMBER] === 'string') {
    ready.tcp = value[TCP_MEMBER];
  }
  // The answer to the sessions request: "lasting" when granted.
  if (typeof value[SESSIONS_MEMBER] === 'string') {
    ready.sessions = value[SESSIONS_MEMBER];
  }
  if (typeof value[RESUME_MEMBER] === 'string') {
    ready.resume = value[RESUME_MEMBER];
  }
  // The answer to the forwards: per entry, the host port bound or why not.
  if (Array.isArray(value[FORWARD_MEMBER])) {
    ready.forwards = value[FORWARD_MEMBER]
      .filter((entry) => entry !== null && typeof entry === 'object')
      .map((entry) => (typeof entry.port === 'number'
        ? { forward: entry.forward, port: entry.port }
        : { forward: entry.forward, refused: String(entry.refused) }));
  }
  return ready;
}

// The hello: the token, and (unless the caller wants the basic protocol) the requests for the
// windowed TCP towards the guest and for lasting sessions, which a gateway that does not know
// them ignores.
function helloText(options) {
  const hello = { token: options.token };
  if (!options.stopAndWait) {
    hello[TCP_MEMBER] = 'windowed';
    if (!options.basicSessions) {
      hello[SESSIONS_MEMBER] = 'lasting';
      if (typeof options.resume === 'string') {
        hello[RESUME_MEMBER] = options.resume;
      }
    }
  }
  // Forwards are asked for only when listed, whatever else the hello asks.
  if (Array.isArray(options.forward) && options.forward.length > 0) {
    hello[FORWARD_MEMBER] = options.forward.map(String);
  }
  return JSON.stringify(hello);
}

// What the guest keeps across a reconnect, in the words of the state change: everything when
// the gateway gave its lasting session back (the same name), otherwise its address only.
function reconnectedMessage(ready, resumed) {
  if (resumed) {
    return 'Connected again to the same gateway: the guest keeps its address and its open connections';
  }
  return ready?.sessions === 'lasting'
    ? 'Connected again: the guest keeps its address; its open connections ended with the old link, and the gateway resets each as the guest next uses it'
    : 'Connected again: the guest keeps its address, its TCP connections are gone';
}

function asBytes(data) {
  if (data instanceof ArrayBuffer) {
    return new Uint8Array(data);
  }
  if (ArrayBuffer.isView(data)) {
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  }
  return null;
}

function checkFrame(frame) {
  if (!(frame instanceof Uint8Array)) {
    throw new BridgeError('bad-frame', 'A frame must be a Uint8Array holding one Ethernet frame');
  }
  if (frame.length < MIN_FRAME || frame.length > MAX_FRAME) {
    throw new BridgeError('frame-size',
      `Frame of ${frame.length} bytes refused: the gateway takes Ethernet frames of ${MIN_FRAME} to ${MAX_FRAME} bytes ` +
      '(keep the guest\'s MTU at 1500)');
  }
}

// One session: resolves with the open socket and the parsed ready message, or rejects with
// a BridgeError that says what to do about it.
function openSession(options, readyTimeout) {
  const WebSocketClass = pickWebSocket(options.WebSocket);
  const { url, signal } = options;
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new BridgeError('aborted', 'Connecting was aborted', signal.reason));
      return;
    }
    let socket;
    try {
      socket = new WebSocketClass(url);
    } catch (error) {
      reject(new BridgeError('bad-options', `Cannot open a WebSocket to ${url}: ${error?.message ?? error}`, error));
      return;
    }
    socket.binaryType = 'arraybuffer';
    let opened = false;
    let settled = false;
    let timer = null;
    const cleanup = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      socket.removeEventListener('open', onOpen);
      socket.removeEventListener('message', onMessage);
      socket.removeEventListener('close', onClose);
      socket.removeEventListener('error', onError);
    };
    const fail = (error) => {
      if (settled) {
        return;
      }
      settled = true;
      cleanup();
      try {
        socket.close();
      } catch {
        // already closing
      }
      reject(error);
    };
    const onAbort = () => fail(new BridgeError('aborted', 'Connecting was aborted', signal.reason));
    const onOpen = () => {
      opened = true;
      socket.send(helloText(options));
    };
    const onMessage = (event) => {
      const ready = typeof event.data === 'string' ? parseReady(event.data) : null;
      if (!ready) {
        const what = typeof event.data === 'string'
          ? `the text ${JSON.stringify(event.data.slice(0, 80))}`
          : 'a binary message';
        fail(new BridgeError('bad-ready',
          `${url} answered the hello with ${what}, not a ready message: is this a VESKAR gateway's /bridge endpoint?`));
        return;
      }
      settled = true;
      cleanup();
      resolve({ socket, ready });
    };
    const onClose = (event) => {
      if (opened) {
        fail(new BridgeError('closed-before-ready',
          `The gateway at ${url} closed the connection before it was ready: the token is probably wrong ` +
          (TOKEN_PATTERN.test(options.token) && options.token.startsWith('v1.')
            ? '(a signed token may have expired, or been signed with another secret than the gateway\'s)'
            : '(it changes every time the gateway starts; copy the "Connection token:" line again)')));
      } else {
        fail(new BridgeError('unreachable',
          `No gateway answered at ${url} (connection refused, or not a WebSocket endpoint; close code ${event?.code ?? 'none'}): ` +
          'is veskar-gateway running, are the address and port right, and does its --allowed-origin list this page?'));
      }
    };
    // An error event is always followed by a close event, which says more.
    const onError = () => {};
    signal?.addEventListener('abort', onAbort);
    socket.addEventListener('open', onOpen);
    socket.addEventListener('message', onMessage);
    socket.addEventListener('close', onClose);
    socket.addEventListener('error', onError);
    timer = setTimeout(() => fail(new BridgeError('ready-timeout',
      `${opened ? 'The gateway accepted the connection but sent' : 'No connection and'} no ready message within ${readyTimeout} ms ` +
      `from ${url}`)), readyTimeout);
  });
}

function normaliseReconnect(value) {
  if (!value) {
    return null;
  }
  const given = value === true ? {} : value;
  return {
    initialDelay: given.initialDelay ?? 500,
    maxDelay: given.maxDelay ?? 15000,
    factor: given.factor ?? 2,
    maxAttempts: given.maxAttempts ?? Infinity,
  };
}

// The object that connect() resolves with. It outlives one WebSocket when reconnecting.
class Link {
  constructor(options, readyTimeout, reconnect, session) {
    this._options = options;
    this._readyTimeout = readyTimeout;
    this._reconnect = reconnect;
    this._socket = null;
    this._timer = null;
    this._abortListener = null;
    this.onframe = null;
    this.onclose = null;
    this.onstate = null;
    this.state = 'open';
    this.ready = null;
    this.stats = { sent: 0, received: 0, dropped: 0, reconnects: 0 };
    this._adopt(session);
    if (options.signal) {
      this._abortListener = () => this._finish({ reason: 'aborted', message: 'The link was aborted', byUser: true });
      options.signal.addEventListener('abort', this._abortListener);
    }
  }

  /** Sends one Ethernet frame. Returns false if it was dropped while reconnecting. */
  send(frame) {
    checkFrame(frame);
    if (this.state === 'closed') {
      throw new BridgeError('closed', `The link is closed (${this.closeInfo?.message ?? 'closed'}): the frame was not sent`);
    }
    if (this.state !== 'open' || this._socket.readyState !== OPEN) {
      this.stats.dropped++;
      return false;
    }
    this._socket.send(frame);
    this.stats.sent++;
    return true;
  }

  /** Closes the link for good; onclose runs with reason "closed". */
  close() {
    this._finish({ reason: 'closed', message: 'Closed by this side', byUser: true });
  }

  _adopt({ socket, ready }) {
    this._socket = socket;
    this.ready = ready;
    socket.addEventListener('message', (event) => this._message(socket, event));
    socket.addEventListener('close', (event) => this._dropped(socket, event));
  }

  _message(socket, event) {
    if (socket !== this._socket) {
      return;
    }
    const bytes = asBytes(event.data);
    if (!bytes) {
      // The gateway sends nothing but frames once it is ready.
      this._finish({ reason: 'protocol', message: 'The gateway sent a text message after ready; closing the link' });
      return;
    }
    this.stats.received++;
    this.onframe?.(bytes);
  }

  _dropped(socket, event) {
    if (socket !== this._socket || this.state === 'closed') {
      return;
    }
    const message = `The gateway closed the connection (code ${event?.code ?? 'none'}): it stopped, or ended the session`;
    if (!this._reconnect) {
      this._finish({ reason: 'gateway-closed', message });
      return;
    }
    this._setState('reconnecting', { reason: 'gateway-closed', message });
    this._retry(0);
  }

  _retry(attempt) {
    const r = this._reconnect;
    if (attempt >= r.maxAttempts) {
      this._finish({ reason: 'reconnect-failed', message: `Gave up after ${attempt} attempts to connect again` });
      return;
    }
    const delay = Math.min(r.maxDelay, r.initialDelay * r.factor ** attempt);
    this._timer = setTimeout(() => {
      this._timer = null;
      if (this.state === 'closed') {
        return;
      }
      const resume = this.ready?.resume;
      openSession({ ...this._options, resume }, this._readyTimeout).then((session) => {
        if (this.state === 'closed') {
          session.socket.close();
          return;
        }
        this.stats.reconnects++;
        this._adopt(session);
        const resumed = resume !== undefined && session.ready.resume === resume;
        this._setState('open', { reason: 'reconnected', message: reconnectedMessage(session.ready, resumed), resumed });
      }, (error) => {
        if (this.state === 'closed') {
          return;
        }
        // A refused token will not get better by trying again (the gateway was restarted
        // and has a new one); no answer or a slow one may.
        if (error.code === 'closed-before-ready' || error.code === 'bad-ready' || error.code === 'aborted') {
          this._finish({ reason: error.code, message: error.message, error });
          return;
        }
        this._setState('reconnecting', { reason: error.code, message: error.message, error });
        this._retry(attempt + 1);
      });
    }, delay);
  }

  _setState(state, info) {
    this.state = state;
    this.onstate?.(state, info);
  }

  _finish(info) {
    if (this.state === 'closed') {
      return;
    }
    clearTimeout(this._timer);
    if (this._abortListener) {
      this._options.signal.removeEventListener('abort', this._abortListener);
    }
    const socket = this._socket;
    this._socket = null;
    this.closeInfo = info;
    try {
      socket?.close();
    } catch {
      // already closing
    }
    this._setState('closed', info);
    this.onclose?.(info);
  }
}

/**
 * Opens a session with the gateway. Resolves once the gateway's ready message has come.
 * options: { url, token, WebSocket?, signal?, readyTimeout?, reconnect?, stopAndWait? }
 */
export async function connect(options) {
  const readyTimeout = checkOptions(options);
  const reconnect = normaliseReconnect(options.reconnect);
  const session = await openSession(options, readyTimeout);
  return new Link(options, readyTimeout, reconnect, session);
}

// Guest frames that arrive before the gateway is ready (or while connecting again) wait
// here; a guest retransmits what is lost beyond this, and the count shows it.
const HELD_FRAMES = 64;

/**
 * Connects the network card of a v86 emulator (created without a relay URL) to the gateway.
 * options: the options of connect(), plus netId? (default 0), onstate?, onerror?.
 * Returns a handle: { ready: Promise<link>, state, stats, link, detach() }.
 */
export function attachV86(emulator, options) {
  if (!emulator || typeof emulator.add_listener !== 'function' || !emulator.bus) {
    throw new BridgeError('bad-options', 'attachV86 needs a V86 emulator instance');
  }
  const netId = options?.netId ?? 0;
  const sendEvent = `net${netId}-send`;
  const receiveEvent = `net${netId}-receive`;
  // Detaching aborts a connect in progress; so does the caller's own signal.
  const controller = new AbortController();
  options?.signal?.addEventListener('abort', () => controller.abort(options.signal.reason), { once: true });
  const held = [];
  const handle = {
    state: 'connecting',
    link: null,
    stats: { toGateway: 0, toGuest: 0, held: 0, dropped: 0, refused: 0 },
    ready: null,
    detach,
  };
  const setState = (state, info) => {
    handle.state = state;
    options?.onstate?.(state, info);
  };

  const fromGuest = (data) => {
    const frame = asBytes(data);
    if (!frame || frame.length < MIN_FRAME || frame.length > MAX_FRAME) {
      handle.stats.refused++;
      options?.onerror?.(new BridgeError('frame-size',
        `The guest sent a frame of ${frame?.length ?? 0} bytes, outside ${MIN_FRAME} to ${MAX_FRAME}: not sent`));
      return;
    }
    const link = handle.link;
    if (link && link.state === 'open') {
      link.send(frame);
      handle.stats.toGateway++;
      return;
    }
    if (handle.state === 'closed') {
      handle.stats.dropped++;
      return;
    }
    // The emulator may reuse the buffer behind the event, so a held frame is a copy.
    if (held.length >= HELD_FRAMES) {
      held.shift();
      handle.stats.dropped++;
    }
    held.push(frame.slice());
    handle.stats.held++;
  };
  const flush = () => {
    while (held.length && handle.link?.state === 'open') {
      handle.link.send(held.shift());
      handle.stats.toGateway++;
    }
  };

  emulator.add_listener(sendEvent, fromGuest);
  setState('connecting', { reason: 'connecting', message: `Connecting to ${options?.url}` });
  handle.ready = connect({ ...options, signal: controller.signal }).then((link) => {
    handle.link = link;
    link.onframe = (frame) => {
      handle.stats.toGuest++;
      emulator.bus.send(receiveEvent, frame);
    };
    link.onstate = (state, info) => {
      setState(state, info);
      if (state === 'open') {
        flush();
      }
    };
    link.onclose = () => {
      held.length = 0;
    };
    setState('open', { reason: 'ready', message: `Ready: the guest is ${link.ready.guest}`, ready: link.ready });
    flush();
    return link;
  }, (error) => {
    held.length = 0;
    setState('closed', { reason: error.code, message: error.message, error });
    emulator.remove_listener?.(sendEvent, fromGuest);
    throw error;
  });

  function detach() {
    emulator.remove_listener?.(sendEvent, fromGuest);
    held.length = 0;
    controller.abort();
    handle.link?.close();
  }
  return handle;
}
