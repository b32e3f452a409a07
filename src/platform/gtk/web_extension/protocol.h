// What the window shell and its web-process extension say to each other: message names
// and the GVariant type of each message's parameters. Both sides include this file, and
// nothing else of each other.
#pragma once

namespace pellany::platform::gtk::web_extension {

// Given to the extension of each web process as it starts: the command key, the
// production origin as a page's `location.origin` spells it, and the application windows
// known so far (below).
inline constexpr char kInitializationType[] = "(ssa(tss))";

// To every extension, when the shell builds an application window: the page id of its
// web view, its label and the script that runs at the start of each of its pages. A page
// whose id the extension has not been told of is a popup's, or nothing of ours: it gets
// neither the script nor the bridge.
inline constexpr char kWindowMessage[] = "pellany-window";
inline constexpr char kWindowType[] = "(tss)";

// From a page to its own web view, without parameters: a document of the production
// origin started in the top frame of a page the extension was not told of. A view that
// moved to another web process (a cross-origin-isolated page starts a new one, and the
// page there a new id) is told of by its new id only once its document has started; the
// shell then names the page anew and shows the document again, once per page id. A
// popup's view ignores it.
inline constexpr char kUnknownPageMessage[] = "pellany-unknown-page";

// From a page to its own web view: the number of the document that asked (counted per
// page by the extension), the command key, the command's name, and its arguments,
// either the JSON text of the arguments (a string) or raw bytes (an array of bytes).
inline constexpr char kRequestMessage[] = "pellany-request";
inline constexpr char kRequestType[] = "(tssv)";

// The reply to a request: true and the JSON text of the result, or false and the error
// text.
inline constexpr char kReplyMessage[] = "pellany-reply";
inline constexpr char kReplyType[] = "(bs)";

// From a web view to its page: one channel notice (its JSON text) for channel `u` of
// document `t`. A notice for a document the page no longer shows is dropped.
inline constexpr char kChannelMessage[] = "pellany-channel";
inline constexpr char kChannelType[] = "(tus)";

}  // namespace pellany::platform::gtk::web_extension
