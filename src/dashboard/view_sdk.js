// The page side of the dashboard channel: a view that includes this script
// talks to ORLA Quill through messages to its parent frame. The view runs in
// a sandbox with an opaque origin, so every answer comes from the host.
(function () {
  'use strict';
  var CHANNEL = 'pelmar.dashboard.v1';
  var TIMEOUT_MS = 15000;
  var NOTE_LINK = /\.(md|markdown|mdx|txt|html|htm|canvas|url|webloc)(#.*)?$/i;
  var RELAYED_KEYS = ['k', 'p', 'w', 'f', 'g', 'h', 'tab', '[', ']'];
  var counter = 0;
  var pending = new Map(); // id -> { resolve, reject, timer }
  var scrollTimer = null;

  function call(method, params) {
    counter += 1;
    var id = String(counter);
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        pending.delete(id);
        reject(new Error('ORLA Quill did not answer'));
      }, TIMEOUT_MS);
      pending.set(id, { resolve: resolve, reject: reject, timer: timer });
      window.parent.postMessage({ channel: CHANNEL, id: id, method: method, params: params }, '*');
    });
  }

  function applyTheme(result) {
    if (!result || typeof result !== 'object') return;
    var root = document.documentElement;
    if (result.theme !== undefined) root.dataset.theme = result.theme;
    var tokens = result.tokens;
    if (tokens && typeof tokens === 'object') {
      Object.keys(tokens).forEach(function (key) {
        root.style.setProperty(key, tokens[key]);
      });
    }
  }

  function saveScroll() {
    return call('state.set', { key: '__scroll', value: [window.scrollX, window.scrollY] });
  }

  window.addEventListener('message', function (event) {
    if (event.source !== window.parent) return;
    var msg = event.data;
    if (!msg || typeof msg !== 'object' || msg.channel !== CHANNEL) return;
    if (msg.event === 'theme') {
      applyTheme(msg.result);
      return;
    }
    if (msg.event === 'beforeReload') {
      if (scrollTimer !== null) {
        clearTimeout(scrollTimer);
        scrollTimer = null;
      }
      saveScroll().then(
        function () {
          window.parent.postMessage({ channel: CHANNEL, event: 'snapshotAck', id: msg.id }, '*');
        },
        function () {}
      );
      return;
    }
    var entry = pending.get(msg.id);
    if (!entry) return;
    pending.delete(msg.id);
    clearTimeout(entry.timer);
    if (msg.error) {
      entry.reject(new Error(String(msg.error)));
    } else {
      entry.resolve(msg.result);
    }
  });

  var pelmar = {
    vault: {
      info: function () { return call('vault.info'); },
      stats: function () { return call('vault.stats'); },
    },
    notes: {
      search: function (q, limit) { return call('notes.search', { q: q, limit: limit }); },
      list: function (query) { return call('notes.list', query || {}); },
      read: function (note) { return call('notes.read', note); },
      meta: function (note) { return call('notes.meta', note); },
      backlinks: function (note) { return call('notes.backlinks', note); },
    },
    graph: { edges: function () { return call('graph.edges'); } },
    tags: { list: function () { return call('tags.list'); } },
    properties: {
      keys: function () { return call('properties.keys'); },
      values: function (key) { return call('properties.values', { key: key }); },
    },
    state: {
      get: function (key) { return call('state.get', { key: key }); },
      set: function (key, value) { return call('state.set', { key: key, value: value }); },
    },
    app: {
      open: function (note) { return call('app.open', note); },
      openExternal: function (url) { return call('app.openExternal', { url: url }); },
    },
  };
  pelmar.ready = call('vault.info').then(function (info) {
    applyTheme(info);
    return info;
  });
  window.pelmar = pelmar;

  function logFailure(e) {
    console.error('[pelmar]', e);
  }

  // Links leave the view through the host: web and mail addresses open
  // outside, notes open in the app; everything else navigates as usual.
  document.addEventListener('click', function (event) {
    var target = event.target;
    var link = target && target.closest ? target.closest('a[href]') : null;
    if (!link) return;
    var href = link.getAttribute('href') || '';
    if (/^(https:|mailto:)/i.test(href)) {
      event.preventDefault();
      pelmar.app.openExternal(href).catch(logFailure);
      return;
    }
    if (!NOTE_LINK.test(href)) return;
    event.preventDefault();
    var resolved = new URL(href, window.location.href);
    var marker = '/__pelmar/vault/';
    var at = resolved.pathname.indexOf(marker);
    if (at < 0) return;
    var segments = resolved.pathname.slice(at + marker.length).split('/').slice(1);
    var path = segments.map(function (s) { return decodeURIComponent(s); }).join('/');
    pelmar.app.open({ path: path }).catch(logFailure);
  });

  document.addEventListener('keydown', function (event) {
    var key = String(event.key || '').toLowerCase();
    var relayed = key === 'escape' || ((event.ctrlKey || event.metaKey) && RELAYED_KEYS.indexOf(key) >= 0);
    if (!relayed) return;
    event.preventDefault();
    call('app.keydown', {
      key: event.key,
      metaKey: event.metaKey,
      ctrlKey: event.ctrlKey,
      shiftKey: event.shiftKey,
      altKey: event.altKey,
    }).catch(logFailure);
  });

  // A view's frame is replaced whenever its file changes, and its opaque
  // origin has no storage of its own: the scroll position lives with the host.
  window.addEventListener('scroll', function () {
    if (scrollTimer !== null) clearTimeout(scrollTimer);
    scrollTimer = setTimeout(function () {
      scrollTimer = null;
      saveScroll().catch(function () {});
    }, 100);
  });

  function restoreScroll() {
    pelmar.state.get('__scroll').then(
      function (pos) {
        if (!Array.isArray(pos)) return;
        requestAnimationFrame(function () {
          window.scrollTo(pos[0], pos[1]);
        });
      },
      function () {}
    );
  }
  if (document.readyState === 'complete') {
    restoreScroll();
  } else {
    window.addEventListener('load', restoreScroll);
  }
})();
