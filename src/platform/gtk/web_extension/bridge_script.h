// The page side of the bridge in script: run by the extension once per production-origin
// document of an application window, before any of the page's own scripts. Kept apart so
// that it can also be run in a bare script engine, without a web process.
#pragma once

namespace pellany::platform::gtk::web_extension {

// A function of three of the extension's functions, `post` (sends one request: the name,
// the arguments as JSON text or a Uint8Array, and the promise's two functions), `shown`
// (this document is shown again, restored from the back/forward cache, with the
// function that hands it its channel notices) and `hidden` (its page no longer shows
// this document). It takes what it needs of the page's globals while they are still the
// engine's own, defines the frozen bridge, and gives back that delivery function.
//
// Every call is settled: what cannot be sent (a name whose conversion to text throws,
// arguments that JSON cannot write, such as a BigInt or a cycle) rejects at once with a
// text that says why, as every other failure does. Names go as whole text: the engine's
// conversion to UTF-8 stops at a lone surrogate, so each is made U+FFFD first, and a
// name can only ever be refused, never taken for another.
inline constexpr char kBridgeScript[] = R"JS((function (post, shown, hidden) {
  "use strict";
  var stringify = JSON.stringify;
  var PromiseType = Promise;
  var ArrayBufferType = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var Bytes = Uint8Array;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var later = setTimeout;
  var StringOf = String;
  var apply = Reflect.apply;
  var wellFormed = String.prototype.toWellFormed;
  var listen = EventTarget.prototype.addEventListener;
  var persisted = Object.getOwnPropertyDescriptor(PageTransitionEvent.prototype, "persisted").get;
  var channels = Object.create(null);
  var nextChannel = 0;

  function Channel(onMessage) {
    if (!(this instanceof Channel)) { throw new TypeError("Channel must be called with new"); }
    if (typeof onMessage !== "function") { throw new TypeError("a Channel needs a callback"); }
    var id = nextChannel;
    nextChannel = (nextChannel + 1) % 4294967296;
    channels[id] = onMessage;
    defineProperty(this, "id", {value: id, enumerable: true});
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };
  freeze(Channel.prototype);
  freeze(Channel);

  function deliver(id, notice) {
    var callback = channels[id];
    if (typeof callback !== "function") { return; }
    if (notice !== null && typeof notice === "object" && notice.end === true) {
      delete channels[id];
    }
    try {
      callback(notice);
    } catch (error) {
      later(function () { throw error; }, 0);
    }
  }

  // ": " and the engine's message where what was thrown has one; a rejection is always
  // a text, whatever was thrown.
  function why(error) {
    try {
      var message = error !== null && typeof error === "object" ? error.message : undefined;
      return typeof message === "string" && message !== "" ? ": " + message : "";
    } catch (ignored) {
      return "";
    }
  }

  function invoke(name, args) {
    return new PromiseType(function (resolve, reject) {
      var command;
      try {
        command = apply(wellFormed, StringOf(name), []);
      } catch (error) {
        reject("the command name cannot be read as text" + why(error));
        return;
      }
      var payload;
      try {
        if (args instanceof ArrayBufferType) {
          payload = new Bytes(args);
        } else if (isView(args)) {
          payload = new Bytes(args.buffer, args.byteOffset, args.byteLength);
        } else {
          var json = args === undefined ? "{}" : stringify(args);
          payload = json === undefined ? "null" : json;
        }
      } catch (error) {
        reject("the arguments of command " + command + " cannot be written as JSON" + why(error));
        return;
      }
      post(command, payload, resolve, reject);
    });
  }

  // A document restored from the back/forward cache gets no new bridge: it keeps this
  // one, and the extension learns here that calls and channel notices are for it again.
  // Only the engine's own event says so: a script can dispatch a page-show event of its
  // own making, even in a document its page has left, but cannot make it trusted
  // (`isTrusted` is the event's own property, which no script can redefine).
  apply(listen, window, ["pageshow", function (event) {
    try {
      if (event.isTrusted === true && apply(persisted, event, [])) { shown(deliver); }
    } catch (ignored) {
      // Not the engine's page-show event.
    }
  }, true]);
  // The document the page shows next may have no bridge to say so, such as a sandboxed
  // one of the origin restored from the cache: this one's calls must stop here.
  apply(listen, window, ["pagehide", function (event) {
    if (event.isTrusted === true) { hidden(); }
  }, true]);

  defineProperty(window, "__PELLANY_BRIDGE__", {
    value: freeze({invoke: invoke, Channel: Channel}),
    enumerable: false, configurable: false, writable: false
  });
  return deliver;
}))JS";

}  // namespace pellany::platform::gtk::web_extension
