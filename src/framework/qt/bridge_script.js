// Page side of the IPC bridge, injected into the main frame of our own origin
// before any page script runs. Placeholders in %...% are filled natively.
(function () {
  'use strict';
  try { delete Navigator.prototype.userAgentData; } catch (e) { /* not present */ }
  if (window.top !== window || window.__TOLVA_IPC__) return;
  if (location.origin !== '%ORIGIN%') return;

  var RAW_URL = '%RAW_URL%';
  var SECRET = '%SECRET%';
  var pending = new Map();
  var listeners = new Map();
  var channels = new Map();
  var nextCall = 1;
  var nextChannel = 1;
  var resolveReady;
  var ready = new Promise(function (r) { resolveReady = r; });

  function decodeBase64(text) {
    var bin = atob(text);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      setTimeout(connect, 0);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (ch) {
      var bridge = ch.objects.tolva;
      bridge.reply.connect(function (id, ok, payload, raw) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        var value;
        try { value = raw ? decodeBase64(payload) : JSON.parse(payload); } catch (e) { value = payload; }
        if (ok) call.resolve(value); else call.reject(value);
      });
      bridge.event.connect(function (name, payload) {
        var set = listeners.get(name);
        if (!set) return;
        var value = null;
        try { value = JSON.parse(payload); } catch (e) { value = payload; }
        set.forEach(function (fn) { try { fn(value); } catch (e) { console.error(e); } });
      });
      bridge.channelMessage.connect(function (id, payload, raw) {
        var fn = channels.get(id);
        if (!fn) return;
        var value;
        try { value = raw ? decodeBase64(payload) : JSON.parse(payload); } catch (e) { value = payload; }
        try { fn(value); } catch (e) { console.error(e); }
      });
      resolveReady(bridge);
    });
  }
  connect();

  function invoke(cmd, args) {
    return ready.then(function (bridge) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        bridge.invoke(id, String(cmd), JSON.stringify(args === undefined ? {} : args));
      });
    });
  }

  function invokeRaw(cmd, body, headers) {
    var h = { 'content-type': 'application/octet-stream', 'x-tolva-ipc': SECRET };
    if (headers) Object.keys(headers).forEach(function (k) { h[k.toLowerCase()] = String(headers[k]); });
    return fetch(RAW_URL + encodeURIComponent(String(cmd)), {
      // A Blob body streams to the network side far faster than a typed array.
      method: 'POST', headers: h, body: new Blob([body]), cache: 'no-store', credentials: 'omit'
    }).then(function (res) {
      if (res.status === 200) {
        if (res.headers.get('x-tolva-result') === 'json') return res.json();
        return res.arrayBuffer().then(function (b) { return new Uint8Array(b); });
      }
      return res.text().then(function (t) { throw t; });
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return Promise.resolve(function () { set.delete(handler); });
  }

  function channel(onMessage) {
    var id = nextChannel++;
    channels.set(id, onMessage);
    return Object.freeze({
      id: id,
      toString: function () { return '__CHANNEL__:' + id; },
      toJSON: function () { return '__CHANNEL__:' + id; },
      close: function () { channels.delete(id); }
    });
  }

  Object.defineProperty(window, '__TOLVA_IPC__', {
    value: Object.freeze({ invoke: invoke, invokeRaw: invokeRaw, listen: listen, channel: channel }),
    writable: false, configurable: false, enumerable: false
  });
})();
