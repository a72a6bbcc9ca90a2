// Loads the page script into a fresh VM context whose browser interfaces are
// fakes the test controls: a document parsed from HTML, a clock, fetch,
// EventSource, a service worker with a reply behaviour, push, the badge and
// intersection observation.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import {fileURLToPath} from 'node:url';

import {EventTargetBase, FakeDOMParser, FakeDocument, FakeEvent} from './fake_dom.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptPath = path.join(here, '..', '..', 'src', 'site', 'files', 'site.js');
const scriptSource = fs.readFileSync(scriptPath, 'utf8');

// Lets promise callbacks and queued work run.
export async function flush() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

export class FakeClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
  }

  setTimeout(fn, ms = 0) {
    const id = this.nextId++;
    this.timers.set(id, {at: this.now + Math.max(0, ms), fn});
    return id;
  }

  clearTimeout(id) {
    this.timers.delete(id);
  }

  // Moves time forward, running each due timer in order with queued
  // promise work settled after each.
  async advance(ms) {
    const end = this.now + ms;
    await flush();
    for (;;) {
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (!next || timer.at < next[1].at)) next = [id, timer];
      }
      if (!next) break;
      this.timers.delete(next[0]);
      this.now = next[1].at;
      next[1].fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

// A deferred answer that the test settles.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return {promise, resolve, reject};
}

export function htmlResponse(status, body) {
  return {ok: status >= 200 && status < 300, status, text: async () => body, json: async () => JSON.parse(body)};
}

export function jsonResponse(status, value) {
  const body = value === undefined ? '' : JSON.stringify(value);
  return {ok: status >= 200 && status < 300, status, text: async () => body, json: async () => JSON.parse(body)};
}

// Options:
//   html: the page's markup.
//   worker: 'ok' | 'refuse' | 'silent' | 'none' (registration without a
//     worker) | 'unsupported' (no service workers at all). Default 'ok'.
//   fetch(url, init): the answer (or a promise of it) of each fetch.
//   push: {subscription: {endpoint, keys} | null, permission}.
//   badge: true to offer setAppBadge and clearAppBadge.
//   hidden: the page starts hidden.
export function loadPage(options = {}) {
  const clock = new FakeClock();
  const document = new FakeDocument(options.html || '');
  if (options.hidden) document.visibilityState = 'hidden';
  const calls = {fetch: [], workerMessages: [], badge: [], unsubscribed: 0, subscribed: 0};

  const streams = [];
  class FakeEventSource extends EventTargetBase {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 1;
      streams.push(this);
    }

    close() {
      this.readyState = 2;
    }

    emit(type) {
      if (this.readyState !== 2) this.dispatchEvent(new FakeEvent(type));
    }
  }
  FakeEventSource.CONNECTING = 0;
  FakeEventSource.OPEN = 1;
  FakeEventSource.CLOSED = 2;

  class FakePort {
    constructor() {
      this.onmessage = null;
      this.other = null;
      this.closed = false;
    }

    postMessage(data) {
      const other = this.other;
      queueMicrotask(() => {
        if (!other.closed && other.onmessage) other.onmessage({data});
      });
    }

    close() {
      this.closed = true;
    }
  }
  class FakeMessageChannel {
    constructor() {
      this.port1 = new FakePort();
      this.port2 = new FakePort();
      this.port1.other = this.port2;
      this.port2.other = this.port1;
    }
  }

  const workerMode = options.worker || 'ok';
  const worker = {
    postMessage(message, ports) {
      calls.workerMessages.push(JSON.parse(JSON.stringify(message)));
      if (workerMode === 'ok') ports[0].postMessage({ok: true});
      else if (workerMode === 'refuse') ports[0].postMessage({ok: false});
    },
  };

  const push = options.push || {subscription: null, permission: 'granted'};
  function makeSubscription(init) {
    return {
      endpoint: init.endpoint,
      toJSON: () => ({endpoint: init.endpoint, keys: init.keys}),
      unsubscribe: async () => {
        calls.unsubscribed++;
        browserSubscription = null;
        return true;
      },
    };
  }
  let browserSubscription = push.subscription ? makeSubscription(push.subscription) : null;
  const pushManager = {
    getSubscription: async () => browserSubscription,
    subscribe: async (init) => {
      calls.subscribed++;
      calls.subscribeOptions = init;
      browserSubscription = makeSubscription({endpoint: 'https://push.example/new', keys: {p256dh: 'P', auth: 'A'}});
      return browserSubscription;
    },
  };

  const navigator = {};
  if (workerMode !== 'unsupported') {
    navigator.serviceWorker = {
      register: async (url, init) => {
        calls.register = {url, init};
        return {active: workerMode === 'none' ? null : worker, waiting: null, installing: null, pushManager};
      },
    };
  }
  if (options.badge) {
    navigator.setAppBadge = async (n) => calls.badge.push(['set', n]);
    navigator.clearAppBadge = async () => calls.badge.push(['clear']);
  }

  const observers = [];
  class FakeIntersectionObserver {
    constructor(callback, init) {
      this.callback = callback;
      this.init = init;
      this.targets = [];
      this.disconnected = false;
      observers.push(this);
    }

    observe(el) {
      this.targets.push(el);
    }

    disconnect() {
      this.disconnected = true;
    }

    // Reports the given elements as visible and every other as not.
    report(visible) {
      this.callback(this.targets.map((target) => ({target, isIntersecting: visible.includes(target)})));
    }
  }

  const sandbox = {
    document,
    navigator,
    console,
    URL,
    atob,
    Uint8Array,
    Event: FakeEvent,
    EventSource: FakeEventSource,
    MessageChannel: FakeMessageChannel,
    DOMParser: FakeDOMParser,
    IntersectionObserver: FakeIntersectionObserver,
    Notification: {requestPermission: async () => push.permission || 'granted'},
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    fetch: (url, init) => {
      // Copied into this realm, so that deep comparisons see plain objects.
      calls.fetch.push({url, init: init === undefined ? undefined : JSON.parse(JSON.stringify(init))});
      return Promise.resolve(options.fetch ? options.fetch(url, init) : htmlResponse(404, ''));
    },
  };
  const windowTarget = new EventTargetBase();
  sandbox.addEventListener = (type, fn) => windowTarget.addEventListener(type, fn);
  sandbox.removeEventListener = (type, fn) => windowTarget.removeEventListener(type, fn);
  vm.createContext(sandbox);
  sandbox.window = sandbox;
  vm.runInContext(scriptSource, sandbox, {filename: scriptPath});

  return {
    document,
    clock,
    calls,
    streams,
    observers,
    openStreams: () => streams.filter((s) => s.readyState !== 2),
    setVisibility(state) {
      document.visibilityState = state;
      document.dispatchEvent(new FakeEvent('visibilitychange'));
    },
    leave() {
      windowTarget.dispatchEvent(new FakeEvent('pagehide'));
    },
    $: (selector) => document.querySelector(selector),
    input(el, value) {
      el.value = value;
      el.dispatchEvent(new FakeEvent('input', {bubbles: true}));
    },
    change(el, value) {
      if (value !== undefined) el.value = value;
      el.dispatchEvent(new FakeEvent('change', {bubbles: true}));
    },
    fire(el, type, fields) {
      const event = new FakeEvent(type, {bubbles: true, fields});
      el.dispatchEvent(event);
      return event;
    },
  };
}
