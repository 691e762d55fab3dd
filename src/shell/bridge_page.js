// The page side of the command bridge, the same on both hosts.
// window.__QUILL__: invoke(cmd, args | bytes) -> Promise, listen(event, cb),
// Channel (pass as an argument; messages arrive on onmessage).
(function () {
  'use strict';
  if (window.__QUILL__) return;

  var gtk = location.protocol === 'quill:';
  // Where vault files are served: a fixed scheme on the desktop, the host's
  // own loopback port (named on the script tag) on the headless host.
  var script = document.currentScript;
  var assetOrigin = gtk ? 'asset://localhost' : (script && script.getAttribute('data-asset-origin')) || null;
  // The base of dashboard view URLs (on the headless host with its view token).
  var viewOrigin = gtk ? 'pelmar-view://localhost' : (script && script.getAttribute('data-view-origin')) || null;
  var ipcBase = gtk ? 'ipc://localhost' : location.origin + '/ipc';

  var LARGE_BODY = 256 * 1024;
  var listeners = new Map(); // event -> Set of callbacks
  var channels = new Map(); // id -> Channel
  var nextChannel = 1;
  var received = new Map(); // channel id -> messages delivered so far
  var waiters = []; // calls waiting for their channel messages

  function Channel(onmessage) {
    // Unique across pages: the headless host sends every frame to each page.
    this.id =
      typeof crypto !== 'undefined' && crypto.randomUUID
        ? 'c' + crypto.randomUUID()
        : 'c' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2) + '-' + nextChannel++;
    this.onmessage = onmessage || function () {};
    channels.set(this.id, this);
    received.set(this.id, 0);
  }
  Channel.prototype.toJSON = function () {
    return { $channel: this.id };
  };
  Channel.prototype.close = function () {
    channels.delete(this.id);
  };

  function settleWaiters() {
    waiters = waiters.filter(function (w) {
      var got = 0;
      w.ids.forEach(function (id) {
        got += (received.get(id) || 0) - (w.base.get(id) || 0);
      });
      if (got < w.need) return true;
      w.done();
      return false;
    });
  }

  function deliver(frame) {
    var msg = typeof frame === 'string' ? JSON.parse(frame) : frame;
    if (msg.kind === 'event') {
      var set = listeners.get(msg.event);
      if (set) {
        Array.from(set).forEach(function (cb) {
          try {
            cb({ event: msg.event, payload: msg.payload });
          } catch (e) {
            console.error('[bridge] listener failed', e);
          }
        });
      }
    } else if (msg.kind === 'channel') {
      var ch = channels.get(msg.id);
      if (received.has(msg.id)) received.set(msg.id, received.get(msg.id) + 1);
      if (ch) {
        try {
          ch.onmessage(msg.message);
        } catch (e) {
          console.error('[bridge] channel handler failed', e);
        }
      }
      settleWaiters();
    }
  }

  // Headless host: events and channel messages arrive on one WebSocket, and
  // while it is open commands go on it too (a round trip costs the browser a
  // fraction of a fetch's): "{id} {command}\n" and the body, the answer one
  // binary frame (id, channel messages before it, status, kind, body).
  var socketReady = null;
  var socket = null; // the event socket while it is open
  var calls = new Map(); // call id -> { settle, fail } of the calls sent on it
  var nextCall = 1;
  var encoder = new TextEncoder();
  var decoder = new TextDecoder();
  var ANSWER_HEAD = 11;

  function socketAnswer(buf) {
    var v = new DataView(buf);
    var id = v.getUint32(0, true);
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    var need = v.getUint32(4, true);
    var status = v.getUint16(8, true);
    var kind = v.getUint8(10);
    if (status !== 200) return call.fail(decoder.decode(new Uint8Array(buf, ANSWER_HEAD)));
    if (kind === 1) return call.settle({ need: need, value: buf.slice(ANSWER_HEAD) });
    var value;
    try {
      value = JSON.parse(decoder.decode(new Uint8Array(buf, ANSWER_HEAD)));
    } catch (e) {
      return call.fail(e);
    }
    call.settle({ need: need, value: value });
  }

  if (!gtk) {
    socketReady = new Promise(function (resolve) {
      var ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/events');
      ws.binaryType = 'arraybuffer';
      ws.onmessage = function (e) {
        if (typeof e.data === 'string') deliver(e.data);
        else socketAnswer(e.data);
      };
      ws.onopen = function () {
        socket = ws;
        resolve();
      };
      ws.onerror = function () {
        resolve();
      };
      ws.onclose = function () {
        socket = null;
        console.warn('[bridge] event socket closed');
        // Their answers cannot come any more.
        var left = Array.from(calls.values());
        calls.clear();
        left.forEach(function (c) {
          c.fail(new Error('the event socket closed before the answer'));
        });
      };
    });
  }

  // One call on the event socket: resolves to { need, value }.
  function viaSocket(cmd, body) {
    return new Promise(function (settle, fail) {
      var id = nextCall;
      nextCall = nextCall >= 0xffffffff ? 1 : nextCall + 1;
      calls.set(id, { settle: settle, fail: fail });
      var head = id + ' ' + encodeURIComponent(cmd) + '\n';
      if (typeof body === 'string') return socket.send(head + body);
      var h = encoder.encode(head);
      var bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
      var frame = new Uint8Array(h.length + bytes.length);
      frame.set(h);
      frame.set(bytes, h.length);
      socket.send(frame);
    });
  }

  function channelIds(value, out) {
    if (value instanceof Channel) {
      out.push(value.id);
    } else if (Array.isArray(value)) {
      value.forEach(function (v) {
        channelIds(v, out);
      });
    } else if (value && typeof value === 'object' && !(value instanceof ArrayBuffer) && !ArrayBuffer.isView(value) &&
        !(typeof Blob !== 'undefined' && value instanceof Blob)) {
      Object.keys(value).forEach(function (k) {
        channelIds(value[k], out);
      });
    }
    return out;
  }

  function invoke(cmd, args) {
    var body;
    var type;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      type = 'application/octet-stream';
    } else if (typeof Blob !== 'undefined' && args instanceof Blob) {
      // Arguments encoded ahead (a large note's save, encoded off the page's thread).
      body = args;
      type = args.type || 'application/json';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = 'application/json';
    }
    // Chromium copies a string or byte body on the page's thread while the
    // call is made, which stalls typing for a large note; a Blob hands it
    // over at once. The desktop host's ipc: scheme takes plain bodies only.
    if (!gtk && (body.length || body.byteLength || 0) > LARGE_BODY) body = new Blob([body], { type: type });
    var blob = typeof Blob !== 'undefined' && body instanceof Blob;
    var content = gtk && blob ? body.arrayBuffer() : null;
    var ids = channelIds(args, []);
    var base = new Map();
    ids.forEach(function (id) {
      base.set(id, received.get(id) || 0);
    });
    var post = function (b) {
      return fetch(ipcBase + '/' + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { 'Content-Type': type },
        body: b,
        credentials: 'same-origin',
      });
    };
    var send = function () {
      return content ? content.then(post) : post(body);
    };
    var viaFetch = function () {
      return send().then(function (res) {
        var need = parseInt(res.headers.get('X-Channel-Messages') || '0', 10) || 0;
        var ctype = res.headers.get('Content-Type') || '';
        var value;
        if (res.status !== 200) {
          value = res.text().then(function (t) {
            throw t;
          });
        } else if (ctype.indexOf('application/octet-stream') === 0) {
          value = res.arrayBuffer();
        } else {
          value = res.json();
        }
        return value.then(function (v) {
          return { need: need, value: v };
        });
      });
    };
    // A Blob (a large body) goes by fetch, which takes it without a copy.
    var route = function () {
      return socket && !blob ? viaSocket(cmd, body) : viaFetch();
    };
    // Sent at once unless the socket is still opening: a call made in an event handler then
    // leaves before the page renders what the handler changed.
    var answered;
    try {
      answered = socket || !socketReady ? route() : socketReady.then(route);
    } catch (e) {
      answered = Promise.reject(e);
    }
    return answered
      .then(function (answer) {
        // The call's own channel messages come before its answer.
        return new Promise(function (resolve) {
          waiters.push({ ids: ids, base: base, need: answer.need, done: resolve });
          settleWaiters();
        }).then(function () {
          return answer.value;
        });
      });
  }

  function listen(event, cb) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(cb);
    var unlisten = function () {
      set.delete(cb);
    };
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' } }).then(
      function () {
        return unlisten;
      },
      function (e) {
        set.delete(cb);
        throw e;
      }
    );
  }

  Object.defineProperty(window, '__QUILL__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      Channel: Channel,
      __deliver: deliver,
      host: gtk ? 'gtk' : 'headless',
      assetOrigin: assetOrigin,
      viewOrigin: viewOrigin,
    }),
    writable: false,
    configurable: false,
  });
})();
