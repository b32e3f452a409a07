#include "platform/gtk/web_extension/bridge_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace pellany::platform::gtk::web_extension {
namespace {

// What the bridge handed to its `post`: the name as the extension reads it (UTF-8).
struct Posted {
    std::vector<std::string> names;
};

void post_cb(JSCValue* name, JSCValue*, JSCValue*, JSCValue*, gpointer data) {
    char* text = jsc_value_to_string(name);
    static_cast<Posted*>(data)->names.emplace_back(text);
    g_free(text);
}

// How many times the bridge told the extension that its document is shown again, and
// that it is no longer shown.
struct Told {
    int shown = 0;
    int hidden = 0;
};

void shown_cb(JSCValue*, gpointer data) {
    ++static_cast<Told*>(data)->shown;
}

void hidden_cb(gpointer data) {
    ++static_cast<Told*>(data)->hidden;
}

// The bridge script in a bare script engine, with the few globals of a page it takes.
// Events are made as the engine makes them: `isTrusted` is each event's own property,
// true only for the engine's own events (`engineEvent`), never for one that a script
// constructs; `dispatch` runs the window's listeners.
class BridgeScriptTest : public ::testing::Test {
  protected:
    BridgeScriptTest() : context(jsc_context_new()) {
        run("var window = globalThis; function setTimeout() {}"
            "var listeners = [];"
            "function EventTarget() {}"
            "EventTarget.prototype.addEventListener = function (type, listener) {"
            "  listeners.push({target: this, type: type, listener: listener}); };"
            "function dispatch(event) { listeners.forEach(function (l) {"
            "  if (l.type === event.type) { l.listener.call(l.target, event); } }); }"
            "var persistedOf = new WeakMap(); var madeByEngine = false;"
            "function PageTransitionEvent(type, init) {"
            "  var trusted = madeByEngine; this.type = type;"
            "  persistedOf.set(this, !!(init && init.persisted));"
            "  Object.defineProperty(this, 'isTrusted',"
            "                        {get: function () { return trusted; }, enumerable: true}); }"
            "Object.defineProperty(PageTransitionEvent.prototype, 'persisted',"
            "                      {get: function () { return persistedOf.get(this); }});"
            "function engineEvent(type, init) { madeByEngine = true;"
            "  try { return new PageTransitionEvent(type, init); }"
            "  finally { madeByEngine = false; } }");
        JSCValue* factory = jsc_context_evaluate(context, kBridgeScript, -1);
        JSCValue* post = jsc_value_new_function(context, "post", G_CALLBACK(post_cb), &posted,
                                                nullptr, G_TYPE_NONE, 4, JSC_TYPE_VALUE,
                                                JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
        JSCValue* shown = jsc_value_new_function(context, "shown", G_CALLBACK(shown_cb), &told,
                                                 nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
        JSCValue* hidden = jsc_value_new_function(context, "hidden", G_CALLBACK(hidden_cb), &told,
                                                  nullptr, G_TYPE_NONE, 0);
        JSCValue* deliver = jsc_value_function_call(factory, JSC_TYPE_VALUE, post, JSC_TYPE_VALUE,
                                                    shown, JSC_TYPE_VALUE, hidden, G_TYPE_NONE);
        EXPECT_TRUE(jsc_value_is_function(deliver));
        EXPECT_EQ(jsc_context_get_exception(context), nullptr);
        g_object_unref(deliver);
        g_object_unref(hidden);
        g_object_unref(shown);
        g_object_unref(post);
        g_object_unref(factory);
    }
    ~BridgeScriptTest() override { g_object_unref(context); }

    // The script's completion value as text; the engine's pending jobs (promise
    // reactions) have run by the time the evaluation returns.
    std::string run(const std::string& script) {
        JSCValue* value = jsc_context_evaluate(context, script.c_str(), -1);
        char* text = jsc_value_to_string(value);
        std::string result = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
        return result;
    }

    // How the call `invoke` (a script expression) settled: "rejected <type> <reason>",
    // "resolved", or "pending" while it has not.
    std::string settled(const std::string& invoke) {
        run("var outcome = 'pending'; (" + invoke +
            ").then(function () { outcome = 'resolved'; },"
            "       function (e) { outcome = 'rejected ' + typeof e + ' ' +"
            "                      (typeof e === 'string' ? e : ''); });");
        return run("outcome");
    }

    Posted posted;
    Told told;
    JSCContext* context;
};

TEST_F(BridgeScriptTest, NamesGoWholeWithEachLoneSurrogateAsAReplacementCharacter) {
    struct Case {
        const char* name;  // a script string literal
        std::string sent;
    };
    const Case cases[] = {
        {R"("notify\udc00")", "notify\xEF\xBF\xBD"},
        {R"("ab\ud800cd")",
         "ab\xEF\xBF\xBD"
         "cd"},
        {R"("\ud800\ud800x")", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {R"("pair \ud83d\ude00 stays")", "pair \xF0\x9F\x98\x80 stays"},
        {R"("notify")", "notify"},
    };
    for (const Case& c : cases) {
        posted.names.clear();
        run(std::string("window.__PELLANY_BRIDGE__.invoke(") + c.name + ", {});");
        ASSERT_EQ(posted.names.size(), 1U) << c.name;
        EXPECT_EQ(posted.names[0], c.sent) << c.name;
    }
}

TEST_F(BridgeScriptTest, WhatCannotBeSentRejectsWithATextThatSaysWhy) {
    struct Case {
        const char* invoke;
        const char* reason;  // a part of the rejection's text
    };
    const Case cases[] = {
        {"window.__PELLANY_BRIDGE__.invoke('notify', {title: 1n})", "cannot be written as JSON"},
        {"(function () { var a = {}; a.self = a;"
         "  return window.__PELLANY_BRIDGE__.invoke('notify', a); })()",
         "cannot be written as JSON"},
        {"window.__PELLANY_BRIDGE__.invoke('notify', {toJSON: function () { throw 7; }})",
         "notify cannot be written as JSON"},
        {"window.__PELLANY_BRIDGE__.invoke({toString: function () { throw new Error('no'); }})",
         "the command name cannot be read as text: no"},
        {"window.__PELLANY_BRIDGE__.invoke(Object.create(null))",
         "the command name cannot be read as text"},
    };
    for (const Case& c : cases) {
        posted.names.clear();
        const std::string outcome = settled(c.invoke);
        EXPECT_TRUE(outcome.starts_with("rejected string ")) << c.invoke << ": " << outcome;
        EXPECT_NE(outcome.find(c.reason), std::string::npos) << c.invoke << ": " << outcome;
        EXPECT_TRUE(posted.names.empty()) << c.invoke;
    }
}

// A document is shown again only when the engine restores it from the back/forward
// cache, and left only when the engine hides it; page-show and page-hide events that a
// script makes up, even in a document its page has left, say neither.
TEST_F(BridgeScriptTest, OnlyTheEnginesPageEventsTellWhetherTheDocumentIsShown) {
    struct Case {
        const char* event;  // a script expression
        int shown;
        int hidden;
    };
    const Case cases[] = {
        {"engineEvent('pageshow', {persisted: true})", 1, 0},
        {"engineEvent('pageshow', {persisted: false})", 0, 0},
        {"engineEvent('pagehide', {persisted: true})", 0, 1},
        {"engineEvent('pagehide', {persisted: false})", 0, 1},
        {"new PageTransitionEvent('pageshow', {persisted: true})", 0, 0},
        {"new PageTransitionEvent('pagehide', {persisted: false})", 0, 0},
        {"(function () { var e = new PageTransitionEvent('pageshow', {persisted: true});"
         "  try { Object.defineProperty(e, 'isTrusted', {value: true}); } catch (ignored) {}"
         "  return e; })()",
         0, 0},
    };
    for (const Case& c : cases) {
        told = Told{};
        run(std::string("dispatch(") + c.event + ");");
        EXPECT_EQ(told.shown, c.shown) << c.event;
        EXPECT_EQ(told.hidden, c.hidden) << c.event;
    }
}

}  // namespace
}  // namespace pellany::platform::gtk::web_extension
