// Type declarations of bridge.js: the client side of veskar-gateway's WebSocket bridge.

/** Smallest Ethernet frame the gateway takes (the 14-byte header). */
export const MIN_FRAME: 14;
/** Largest Ethernet frame the gateway takes. */
export const MAX_FRAME: 1522;
/** Milliseconds that connect() waits for the ready message unless told otherwise. */
export const DEFAULT_READY_TIMEOUT: 10000;

export type BridgeErrorCode =
  | 'bad-options'         // the URL or token is not of the right form
  | 'insecure-url'        // a ws:// URL to another host from a page loaded over https
  | 'no-websocket'        // no WebSocket class (Node.js: pass the ws package's)
  | 'unreachable'         // nothing answered as a WebSocket endpoint at the URL
  | 'closed-before-ready' // the gateway closed the connection after the hello: wrong token
  | 'ready-timeout'       // no ready message in time
  | 'bad-ready'           // the answer to the hello was not a ready message
  | 'aborted'             // the signal was aborted
  | 'frame-size'          // a frame outside MIN_FRAME..MAX_FRAME bytes
  | 'bad-frame'           // a frame that is not a Uint8Array
  | 'closed';             // send() on a closed link

export class BridgeError extends Error {
  readonly name: 'BridgeError';
  readonly code: BridgeErrorCode;
}

/** The gateway's ready message, checked. */
export interface ReadyMessage {
  gateway: string;      // "10.87.0.1"
  guest: string;        // "10.87.0.10"
  mask: string;         // "255.255.255.0"
  dns: string;          // "10.87.0.1"
  allowPrivate: boolean;
  /**
   * The TCP towards the guest that the session was granted ("windowed" or "stop-and-wait"),
   * when the client asked for the windowed one; absent when the gateway does not know the
   * request (an older gateway), and then the session has the stop-and-wait TCP.
   */
  tcp?: string;
  /**
   * The answer to the request for lasting sessions ("lasting" when granted, "basic" when
   * not); absent when the client did not ask or the gateway does not know the request.
   */
  sessions?: string;
  /**
   * With lasting sessions: the name of this session's gateway. After a drop, reconnect sends
   * it back, and a gateway that still holds the session gives it back with the guest's open
   * connections (StateInfo.resumed).
   */
  resume?: string;
  /**
   * The answer to `forward`, one entry per forward asked, in order: the host port bound, or
   * why it was refused ("not allowed", "out of range", "in use", "too many", "malformed");
   * absent when the client asked for none or the gateway does not know them.
   */
  forwards?: ForwardOutcome[];
}

export interface ForwardOutcome {
  /** The entry as asked, such as "tcp:8080:80" (null when it was not a string). */
  forward: string | null;
  /** The host port that now leads to the guest's port, for as long as this link lasts. */
  port?: number;
  refused?: string;
}

export interface ReconnectOptions {
  /** Milliseconds before the first attempt after a drop (default 500). */
  initialDelay?: number;
  /** Longest wait between two attempts (default 15000). */
  maxDelay?: number;
  /** Growth of the wait per failed attempt (default 2). */
  factor?: number;
  /** Attempts before giving up (default: no limit). */
  maxAttempts?: number;
}

/** Any class with the browser's WebSocket interface (the ws package's in Node.js). */
export type WebSocketClass = new (url: string) => WebSocket;

export interface ConnectOptions {
  /**
   * The gateway's bridge URL, e.g. "ws://127.0.0.1:8765/bridge", or "wss://example.com/bridge"
   * through TLS. From a page loaded over https only wss:// (or ws:// to this machine) works:
   * a ws:// URL to another host is refused at once with the code 'insecure-url'.
   */
  url: string;
  /**
   * The 32 hexadecimal characters that the gateway printed as "Connection token:", or a token
   * that the site's backend signed for a gateway started with --token-secret (v1.EXPIRY.ID.MAC).
   */
  token: string;
  /** The WebSocket class; defaults to globalThis.WebSocket. */
  WebSocket?: WebSocketClass;
  /** Aborting it stops connecting, or closes the open link. */
  signal?: AbortSignal;
  /** Milliseconds to wait for the ready message (default 10000). */
  readyTimeout?: number;
  /** Connect again after a drop. The guest keeps its address; its TCP connections are lost. */
  reconnect?: boolean | ReconnectOptions;
  /**
   * Ask for nothing beyond the basic protocol: the hello carries only the token, and the
   * TCP towards the guest is stop-and-wait. By default the hello also asks for the windowed
   * TCP ("x-veskar-tcp": "windowed"), which is much faster for downloads.
   */
  stopAndWait?: boolean;
  /**
   * Do not ask for lasting sessions. By default the hello asks for them
   * ("x-veskar-sessions": "lasting"): TCP connections that stay open for hours without
   * traffic, resets that make a refused connect() fail at once, room for 256 connections,
   * and WebSocket pings that keep the link up behind a proxy.
   */
  basicSessions?: boolean;
  /**
   * Host ports to forward to the guest's TCP or UDP ports, each "tcp:HOSTPORT:GUESTPORT" or
   * "udp:HOSTPORT:GUESTPORT" (HOSTPORT 0: any free port the gateway's operator allows,
   * --forward-ports; TCP and UDP ports apart). They are bound for as long as this link lasts
   * (each reconnect asks again); `ready.forwards` says what was bound.
   */
  forward?: string[];
}

export type LinkState = 'open' | 'reconnecting' | 'closed';

export interface StateInfo {
  /** Why: "ready", "reconnected", "gateway-closed", "closed", "aborted", "protocol", an error code, … */
  reason: string;
  /** The same for a person. */
  message: string;
  error?: BridgeError;
  ready?: ReadyMessage;
  /** On "reconnected": the gateway gave the lasting session back, open connections and all. */
  resumed?: boolean;
}

export interface LinkStats {
  sent: number;
  received: number;
  /** Frames not sent because the link was reconnecting. */
  dropped: number;
  reconnects: number;
}

export interface Link {
  /** The ready message of the current session. */
  readonly ready: ReadyMessage;
  readonly state: LinkState;
  readonly stats: LinkStats;
  /** Set once the link is closed. */
  readonly closeInfo?: StateInfo;
  /**
   * Sends one Ethernet frame. Throws a BridgeError for a frame outside MIN_FRAME..MAX_FRAME
   * bytes ("frame-size") and on a closed link ("closed"); returns false when the frame was
   * dropped because the link is reconnecting, true when it was sent.
   */
  send(frame: Uint8Array): boolean;
  /** Closes the link for good (no reconnect). */
  close(): void;
  /** Each frame from the gateway. The bytes are the caller's to keep. */
  onframe: ((frame: Uint8Array) => void) | null;
  /** Once, when the link is closed for good. */
  onclose: ((info: StateInfo) => void) | null;
  /** Every change of state: "reconnecting" after a drop, "open" once connected again, "closed". */
  onstate: ((state: LinkState, info: StateInfo) => void) | null;
}

/** Opens a session: the hello first, then resolves once the ready message has come. */
export function connect(options: ConnectOptions): Promise<Link>;

/** The part of a v86 emulator that attachV86 uses. */
export interface V86Like {
  add_listener(event: string, listener: (data: Uint8Array) => void): void;
  remove_listener?(event: string, listener: (data: Uint8Array) => void): void;
  bus: { send(event: string, data: Uint8Array): void };
}

export interface AttachV86Options extends ConnectOptions {
  /** The emulator's network number: events net<netId>-send and net<netId>-receive (default 0). */
  netId?: number;
  /** Every change of state, from "connecting" on. */
  onstate?: (state: 'connecting' | LinkState, info: StateInfo) => void;
  /** Frames from the guest that were refused for their size. */
  onerror?: (error: BridgeError) => void;
}

export interface AttachV86Stats {
  toGateway: number;
  toGuest: number;
  /** Guest frames that waited for the ready message (or for a reconnect). */
  held: number;
  /** Guest frames lost: beyond the 64 held, or after the link closed. */
  dropped: number;
  /** Guest frames outside MIN_FRAME..MAX_FRAME bytes. */
  refused: number;
}

export interface V86Attachment {
  /** Resolves with the link once the gateway is ready; rejects like connect(). */
  readonly ready: Promise<Link>;
  readonly state: 'connecting' | LinkState;
  readonly link: Link | null;
  readonly stats: AttachV86Stats;
  /** Unhooks the emulator's network card and closes the link. */
  detach(): void;
}

/**
 * Connects the network card of a v86 emulator that was started without a relay URL (a
 * net_device of type "ne2k" or "virtio" and no relay_url) to the gateway.
 */
export function attachV86(emulator: V86Like, options: AttachV86Options): V86Attachment;
