'use strict';
const SHELL_CACHE = %s;
const PRIVATE_CACHE = "skelmir-private-v1";
const PUSH_MESSAGE = %s;
const PUSH_ICON = %s;
const SHELL = [%s, %s, %s, %s];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(SHELL_CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys().then((names) => Promise.all(names
    .filter((name) => name.startsWith('skelmir-shell-') && name !== SHELL_CACHE)
    .map((name) => caches.delete(name)))).then(() => self.clients.claim()));
});

async function privateCopy(request) {
  const cache = await caches.open(PRIVATE_CACHE);
  return cache.match(request);
}

async function navigate(request) {
  try {
    const response = await fetch(request);
    if (response.status < 500) return response;
    const saved = await privateCopy(request);
    return saved || response;
  } catch (error) {
    const saved = await privateCopy(request);
    if (saved) return saved;
    const offline = await caches.match('/offline/');
    if (offline) return offline;
    throw error;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (request.mode === 'navigate') {
    event.respondWith(navigate(request));
    return;
  }
  if (SHELL.includes(url.pathname)) {
    event.respondWith(caches.match(request).then((cached) => cached || fetch(request)));
  }
});

async function cacheInbox(data) {
  const source = new URL(String(data.source), self.location.origin);
  const target = new URL(String(data.target), self.location.origin);
  if (source.origin !== self.location.origin || target.origin !== self.location.origin) return false;
  if (source.pathname !== '/app/incidents/offline/' || target.pathname !== '/app/incidents/') return false;
  if (source.search !== target.search) return false;
  const keys = Array.from(source.searchParams.keys());
  if (keys.length !== 1 || keys[0] !== 'organization') return false;
  const response = await fetch(source.href, {credentials: 'include', cache: 'no-store'});
  const type = response.headers.get('Content-Type') || '';
  if (!response.ok || !type.startsWith('text/html')) return false;
  const cache = await caches.open(PRIVATE_CACHE);
  await cache.put(new Request(target.href, {method: 'GET'}), response);
  return true;
}

self.addEventListener('message', (event) => {
  const data = event.data;
  if (!data || typeof data !== 'object' || typeof data.type !== 'string') return;
  const port = event.ports && event.ports[0];
  const reply = (message) => { if (port) port.postMessage(message); };
  if (data.type === 'clear-private') {
    event.waitUntil(caches.delete(PRIVATE_CACHE).then(() => reply({ok: true})));
  } else if (data.type === 'cache-inbox') {
    event.waitUntil(cacheInbox(data).catch(() => false).then((ok) => reply({ok: ok})));
  }
});

self.addEventListener('push', (event) => {
  event.waitUntil(self.registration.showNotification(PUSH_MESSAGE, {
    icon: PUSH_ICON, badge: PUSH_ICON, tag: 'skelmir-attention', renotify: true, data: {url: '/app/'},
  }));
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(self.clients.matchAll({type: 'window', includeUncontrolled: true}).then((windows) => {
    const own = windows.find((w) => new URL(w.url).origin === self.location.origin);
    if (own) return own.navigate('/app/').then((w) => (w || own).focus());
    return self.clients.openWindow('/app/');
  }));
});
