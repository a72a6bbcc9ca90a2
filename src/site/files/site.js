// The page script. Every page works without it: each action is an ordinary
// form post. The script adds what a server-rendered page cannot do alone,
// and finds its work through data attributes in the markup; a page without
// them is left untouched. It defines nothing globally.
(function () {
  'use strict';

  const WORKER_REPLY_TIMEOUT_MS = 5000;
  const REFRESH_DEBOUNCE_MS = 750;
  const VISIBILITY_SETTLE_MS = 250;

  // ---- Service worker

  const registration = ('serviceWorker' in navigator)
    ? Promise.resolve().then(() => navigator.serviceWorker.register('/service-worker.js', {scope: '/'}))
    : Promise.reject(new Error('service workers are unavailable'));
  // Every user of the registration handles its failure; this keeps an
  // unused rejection from being reported.
  registration.catch(() => {});

  // Posts a message to the worker and resolves when it replies {ok: true}.
  // Any other reply, no worker, or silence for five seconds rejects.
  function sendToWorker(message) {
    return registration.then((reg) => {
      const worker = reg.active || reg.waiting || reg.installing;
      if (!worker) throw new Error('no service worker');
      return new Promise((resolve, reject) => {
        const channel = new MessageChannel();
        const timer = setTimeout(() => {
          channel.port1.close();
          reject(new Error('the service worker did not reply'));
        }, WORKER_REPLY_TIMEOUT_MS);
        channel.port1.onmessage = (event) => {
          clearTimeout(timer);
          channel.port1.close();
          if (event.data && event.data.ok === true) resolve();
          else reject(new Error('the service worker refused'));
        };
        worker.postMessage(message, [channel.port2]);
      });
    });
  }

  function showStatus(element, text) {
    if (element) element.textContent = text;
  }

  // ---- Offline incident inbox

  function setUpOfflineInbox() {
    const status = document.querySelector('[data-cache-status]');
    for (const button of document.querySelectorAll('[data-cache-inbox]')) {
      registration.then(() => {
        button.disabled = false;
        showStatus(status, 'No private incident copy has been saved by this control yet.');
      }, () => {
        showStatus(status, 'Offline saving is unavailable in this browser.');
      });
      button.addEventListener('click', (event) => {
        event.preventDefault();
        button.disabled = true;
        showStatus(status, 'Saving a private, read-only incident snapshot…');
        sendToWorker({
          type: 'cache-inbox',
          source: button.getAttribute('data-offline-source') || '',
          target: button.getAttribute('data-offline-target') || '',
        }).then(() => {
          showStatus(status, 'This incident inbox is available offline on this browser.');
        }, () => {
          showStatus(status, 'The offline incident snapshot could not be saved.');
        }).then(() => {
          button.disabled = false;
        });
      });
    }
  }

  // ---- Sign-out clears private copies

  function setUpSignOut() {
    for (const form of document.querySelectorAll('form')) {
      if (form.getAttribute('action') !== '/logout/') continue;
      form.addEventListener('submit', (event) => {
        if (form.getAttribute('data-private-cache-cleared') === 'true') return;
        event.preventDefault();
        sendToWorker({type: 'clear-private'}).catch(() => {}).then(() => {
          form.setAttribute('data-private-cache-cleared', 'true');
          if (typeof form.requestSubmit === 'function') form.requestSubmit();
          else form.submit();
        });
      });
    }
  }

  // ---- Web Push switch

  const PUSH_ENABLE = 'Enable private incident nudges';
  const PUSH_DISABLE = 'Disable private incident nudges';

  // Unpadded base64url to bytes.
  function decodeBase64Url(text) {
    let base64 = text.replace(/-/g, '+').replace(/_/g, '/');
    while (base64.length % 4 !== 0) base64 += '=';
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // One call of the push-subscription API. Resolves with the parsed answer
  // (or null when it has no JSON body); any non-success status rejects.
  function pushCall(button, method, path, subscription, withKeys) {
    let keys = {p256dh: '', auth: ''};
    if (withKeys) {
      const json = subscription.toJSON();
      keys = {p256dh: (json.keys && json.keys.p256dh) || '', auth: (json.keys && json.keys.auth) || ''};
    }
    // A browser that applies the pages' "no-referrer" policy to this request
    // sends "Origin: null", which the API refuses; ask for the real origin.
    return fetch(path, {
      method: method,
      credentials: 'same-origin',
      cache: 'no-store',
      referrerPolicy: 'same-origin',
      headers: {
        'Content-Type': 'application/json',
        'X-CSRF-Token': button.getAttribute('data-push-csrf') || '',
      },
      body: JSON.stringify({
        organization_id: button.getAttribute('data-push-organization') || '',
        endpoint: subscription.endpoint,
        keys: keys,
      }),
    }).then((response) => {
      if (!response.ok) throw new Error('push request failed with status ' + response.status);
      return response.json().catch(() => null);
    });
  }

  function pushSupported(reg) {
    return Boolean(reg && reg.pushManager) && typeof Notification !== 'undefined';
  }

  function setPushState(button, registered) {
    button.setAttribute('data-push-registered', registered ? 'true' : 'false');
    button.textContent = registered ? PUSH_DISABLE : PUSH_ENABLE;
  }

  async function pushReadiness(button, status) {
    try {
      const reg = await registration;
      if (!pushSupported(reg)) throw new Error('push is unavailable');
      const subscription = await reg.pushManager.getSubscription();
      let registered = false;
      if (subscription) {
        const answer = await pushCall(button, 'POST', '/api/v1/push/subscription/status', subscription, false);
        registered = Boolean(answer) && answer.subscribed === true;
      }
      setPushState(button, registered);
      button.disabled = false;
      showStatus(status, registered
        ? 'This browser is subscribed for this organization.'
        : 'This browser is not subscribed for this organization.');
    } catch (error) {
      showStatus(status, 'Web Push is unavailable in this browser.');
    }
  }

  async function pushToggle(button, status) {
    button.disabled = true;
    try {
      const reg = await registration;
      if (!pushSupported(reg)) throw new Error('push is unavailable');
      const existing = await reg.pushManager.getSubscription();
      if (existing && button.getAttribute('data-push-registered') === 'true') {
        const answer = await pushCall(button, 'DELETE', '/api/v1/push/subscription', existing, false);
        // Another organization may still be nudged through this endpoint.
        if (!answer || answer.remaining !== true) await existing.unsubscribe();
        setPushState(button, false);
        showStatus(status, 'This browser is no longer subscribed for this organization.');
        return;
      }
      let subscription = existing;
      let created = false;
      if (!subscription) {
        const permission = await Notification.requestPermission();
        if (permission !== 'granted') throw new Error('notifications are not permitted');
        subscription = await reg.pushManager.subscribe({
          userVisibleOnly: true,
          applicationServerKey: decodeBase64Url(button.getAttribute('data-push-public-key') || ''),
        });
        created = true;
      }
      try {
        await pushCall(button, 'POST', '/api/v1/push/subscription', subscription, true);
      } catch (error) {
        if (created) await subscription.unsubscribe().catch(() => {});
        throw error;
      }
      setPushState(button, true);
      showStatus(status, 'This browser will receive generic incident nudges.');
    } catch (error) {
      showStatus(status, 'The browser push setting could not be changed.');
    } finally {
      button.disabled = false;
    }
  }

  function setUpPush() {
    const status = document.querySelector('[data-push-status]');
    for (const button of document.querySelectorAll('[data-push-toggle]')) {
      pushReadiness(button, status);
      button.addEventListener('click', (event) => {
        event.preventDefault();
        pushToggle(button, status);
      });
    }
  }

  // ---- Application badge

  function setUpBadge() {
    const element = document.querySelector('[data-open-incident-count]');
    if (!element || typeof navigator.setAppBadge !== 'function') return;
    const text = element.getAttribute('data-open-incident-count') || '';
    if (!/^[+-]?[0-9]+$/.test(text)) return;
    const count = Number(text);
    if (!Number.isSafeInteger(count) || count < 0) return;
    try {
      const done = (count === 0 && typeof navigator.clearAppBadge === 'function')
        ? navigator.clearAppBadge()
        : navigator.setAppBadge(count);
      if (done && typeof done.catch === 'function') done.catch(() => {});
    } catch (error) {
      // The badge is a convenience; a refusal changes nothing on the page.
    }
  }

  // ---- Initial focus

  function setUpFocus() {
    const target = document.querySelector('[data-focus-error], [data-focus-notice]');
    if (target) target.focus();
  }

  // ---- Slug preview

  // The slug the server derives from a dashboard name.
  function slugFromName(name) {
    const slug = name.toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+/, '')
      .replace(/-+$/, '')
      .slice(0, 63)
      .replace(/-+$/, '');
    return /^[a-z][a-z0-9-]+$/.test(slug) ? slug : 'dashboard';
  }

  function setUpSlugPreview() {
    const source = document.querySelector('[data-slug-source]');
    const input = document.querySelector('[data-slug-input]');
    const preview = document.querySelector('[data-slug-preview]');
    const taken = document.querySelector('[data-slug-taken]');
    if (source && input && preview) {
      const update = () => {
        const slug = input.value !== '' ? input.value : slugFromName(source.value);
        preview.textContent = slug;
        // A URL found in use stays marked only while the preview shows it.
        if (taken) taken.hidden = slug.trim() !== taken.getAttribute('data-slug-taken');
      };
      source.addEventListener('input', update);
      input.addEventListener('input', update);
      update();
    }
    if (!input) return;
    for (const button of document.querySelectorAll('[data-use-slug]')) {
      button.addEventListener('click', (event) => {
        event.preventDefault();
        input.value = button.getAttribute('data-use-slug') || '';
        input.dispatchEvent(new Event('input', {bubbles: true}));
        input.focus();
      });
    }
  }

  // ---- Widget builder

  function setUpWidgetBuilders() {
    for (const builder of document.querySelectorAll('[data-widget-builder]')) {
      const mode = builder.querySelector('[data-query-mode]');
      if (!mode) continue;
      const sections = {
        guided: builder.querySelector('[data-guided-query]'),
        typed: builder.querySelector('[data-typed-query]'),
        shared: builder.querySelector('[data-shared-query]'),
      };
      const field = (name) => builder.querySelector('[name="' + name + '"]');
      const showChosenSection = () => {
        for (const [name, section] of Object.entries(sections)) {
          if (section) section.hidden = name !== mode.value;
        }
      };
      mode.addEventListener('change', showChosenSection);
      builder.addEventListener('change', (event) => {
        const target = event.target;
        if (!target || target.getAttribute('name') !== 'visualization' || mode.value !== 'guided') return;
        const visualization = target.value;
        const aggregate = field('aggregate');
        const bucket = field('bucket');
        const groupBy = field('group_by');
        if (['stat', 'bar', 'line'].includes(visualization) && aggregate && aggregate.value === 'none') {
          aggregate.value = 'count';
        }
        if (visualization === 'line' && bucket && bucket.value === '') bucket.value = '5m';
        if (visualization === 'stat') {
          if (bucket) bucket.value = '';
          if (groupBy) groupBy.value = '';
        }
      });
      showChosenSection();
    }
  }

  // ---- Drag ordering of dashboard widgets

  function setUpLayoutDragging() {
    const form = document.querySelector('[data-layout-form]');
    if (!form) return;
    const order = form.querySelector('[data-layout-order]');
    const sizes = form.querySelector('[data-layout-sizes]');
    const status = form.querySelector('[data-layout-status]');
    if (!order || !sizes) return;
    for (const list of document.querySelectorAll('[data-layout-list]')) {
      const items = () => Array.from(list.querySelectorAll('[data-layout-widget]'));
      const itemOf = (node) => {
        const item = node && typeof node.closest === 'function' ? node.closest('[data-layout-widget]') : null;
        return item && items().includes(item) ? item : null;
      };
      let dragged = null;
      const recordOrder = () => {
        const current = items();
        order.value = current.map((item) => item.getAttribute('data-layout-widget')).join(',');
        sizes.value = current.map((item) => item.getAttribute('data-layout-size') || '').join(',');
        form.hidden = false;
        showStatus(status, 'Layout changed. Save to make this order persistent.');
      };
      for (const item of items()) item.setAttribute('draggable', 'true');
      list.addEventListener('dragstart', (event) => {
        dragged = itemOf(event.target);
        if (!dragged) return;
        dragged.setAttribute('aria-grabbed', 'true');
        if (event.dataTransfer) {
          event.dataTransfer.effectAllowed = 'move';
          event.dataTransfer.setData('text/plain', dragged.getAttribute('data-layout-widget') || '');
        }
      });
      list.addEventListener('dragover', (event) => {
        if (!dragged) return;
        const over = itemOf(event.target);
        if (!over) return;
        event.preventDefault();
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
        if (over === dragged) return;
        const box = over.getBoundingClientRect();
        const reference = event.clientY < box.top + box.height / 2 ? over : over.nextSibling;
        if (reference === dragged || dragged.nextSibling === reference) return;
        over.parentNode.insertBefore(dragged, reference);
        recordOrder();
      });
      list.addEventListener('drop', (event) => {
        if (dragged) event.preventDefault();
      });
      list.addEventListener('dragend', () => {
        if (dragged) dragged.removeAttribute('aria-grabbed');
        dragged = null;
      });
    }
  }

  // ---- Live refresh

  const REFRESHING = 'Refreshing this dashboard with newly arrived matching data…';
  const REFRESHED = 'Dashboard updated with newly arrived matching data.';
  const REFRESH_FAILED = 'New data is available, but this dashboard could not refresh automatically.';

  function pageHidden() {
    return document.visibilityState === 'hidden';
  }

  // Replaces the value of `name` in a URL's query, keeping every other
  // parameter byte for byte; the parameter is added when absent.
  function withQueryParameter(url, name, value) {
    const hash = url.indexOf('#');
    const base = hash < 0 ? url : url.slice(0, hash);
    const fragment = hash < 0 ? '' : url.slice(hash);
    const question = base.indexOf('?');
    const path = question < 0 ? base : base.slice(0, question);
    const parts = question < 0 ? [] : base.slice(question + 1).split('&').filter((p) => p !== '');
    const pair = encodeURIComponent(name) + '=' + encodeURIComponent(value);
    const at = parts.findIndex((p) => p === name || p.startsWith(name + '='));
    if (at < 0) parts.push(pair);
    else parts[at] = pair;
    return path + '?' + parts.join('&') + fragment;
  }

  function setUpLiveStatus(status) {
    const targetId = status.getAttribute('data-refresh-target');
    let stream = null;
    let refreshTimer = null;
    let refreshing = false;
    let pending = false;
    let visibilityTimer = null;
    let observer = null;
    const visibleWidgets = new Set();

    function show(text) {
      status.textContent = text;
      status.hidden = false;
    }

    function connect() {
      if (stream || pageHidden() || typeof EventSource !== 'function') return;
      const url = status.getAttribute('data-events-url');
      if (!url) return;
      const source = new EventSource(url);
      stream = source;
      source.addEventListener('refresh', onRefresh);
      source.addEventListener('error', () => {
        // A stream the browser gave up on is opened again by the next
        // visibility change rather than left for dead.
        if (source.readyState === EventSource.CLOSED && stream === source) stream = null;
      });
    }

    function disconnect() {
      if (!stream) return;
      stream.close();
      stream = null;
    }

    function onRefresh() {
      if (!targetId) {
        status.hidden = false;
        return;
      }
      clearTimeout(refreshTimer);
      refreshTimer = setTimeout(() => {
        refreshTimer = null;
        refreshRegion();
      }, REFRESH_DEBOUNCE_MS);
    }

    function refreshRegion() {
      if (pageHidden() || refreshing) {
        pending = true;
        return;
      }
      pending = false;
      const region = document.getElementById(targetId);
      if (!region) return;
      const url = region.getAttribute('data-refresh-url');
      if (!url) return;
      refreshing = true;
      region.setAttribute('aria-busy', 'true');
      show(REFRESHING);
      fetch(url, {credentials: 'same-origin', cache: 'no-store'}).then((response) => {
        if (!response.ok) throw new Error('refresh failed with status ' + response.status);
        return response.text();
      }).then((html) => {
        const fresh = new DOMParser().parseFromString(html, 'text/html').getElementById(targetId);
        if (!fresh) throw new Error('the refreshed page lacks the region');
        const replacement = document.importNode(fresh, true);
        region.replaceWith(replacement);
        watchWidgets();
        show(REFRESHED);
      }).catch(() => {
        region.removeAttribute('aria-busy');
        show(REFRESH_FAILED);
      }).then(() => {
        refreshing = false;
        if (pending && !pageHidden()) refreshRegion();
      });
    }

    function stopWatching() {
      clearTimeout(visibilityTimer);
      visibilityTimer = null;
      if (observer) observer.disconnect();
      observer = null;
      visibleWidgets.clear();
    }

    // Follows only the widgets near the viewport, so that the stream wakes
    // the page for data it shows.
    function watchWidgets() {
      stopWatching();
      if (!targetId || typeof IntersectionObserver !== 'function') return;
      const region = document.getElementById(targetId);
      if (!region) return;
      observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) visibleWidgets.add(entry.target);
          else visibleWidgets.delete(entry.target);
        }
        clearTimeout(visibilityTimer);
        visibilityTimer = setTimeout(followVisibleWidgets, VISIBILITY_SETTLE_MS);
      }, {rootMargin: '240px 0px 240px 0px'});
      for (const widget of region.querySelectorAll('[data-widget-id]')) observer.observe(widget);
    }

    function followVisibleWidgets() {
      visibilityTimer = null;
      const region = document.getElementById(targetId);
      if (!region) return;
      const all = Array.from(region.querySelectorAll('[data-widget-id]'));
      let chosen = all.filter((widget) => visibleWidgets.has(widget));
      if (chosen.length === 0) chosen = all;
      const ids = chosen.map((widget) => widget.getAttribute('data-widget-id')).join(',');
      const current = status.getAttribute('data-events-url') || '';
      const next = withQueryParameter(current, 'widgets', ids);
      if (next === current) return;
      status.setAttribute('data-events-url', next);
      disconnect();
      connect();
    }

    document.addEventListener('visibilitychange', () => {
      if (pageHidden()) {
        disconnect();
        return;
      }
      connect();
      if (pending) refreshRegion();
    });
    window.addEventListener('pagehide', () => {
      clearTimeout(refreshTimer);
      refreshTimer = null;
      stopWatching();
      disconnect();
    });

    connect();
    watchWidgets();
  }

  function setUpLiveRefresh() {
    for (const status of document.querySelectorAll('.live-status[data-events-url]')) setUpLiveStatus(status);
  }

  // Each behaviour is independent: one that fails leaves the others working.
  for (const setUp of [setUpFocus, setUpOfflineInbox, setUpSignOut, setUpPush, setUpBadge, setUpSlugPreview,
    setUpWidgetBuilders, setUpLayoutDragging, setUpLiveRefresh]) {
    try {
      setUp();
    } catch (error) {
      // A page missing part of the expected markup keeps working as plain forms.
    }
  }
}());
