/*
 * Exercises the command access list from both ends: resolve() turns plugin manifests and a
 * capability into an AccessList, and check() and check_open_url() answer single requests against
 * it. Some tests build small manifests by hand to pin down the resolving rules, while others
 * question the list the application really uses, from app_access_list(). The names in kUiCommands
 * tie the latter together: the resolved list must hold exactly these, and each must pass for both
 * windows. Refusals are compared with their full error text, so the wording is part of what the
 * tests fix.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quon_app_lib::acl;

// The order here is free, because the comparison sorts a copy. A name added here without a
// matching grant in the application's list, or the reverse, fails the test.
const std::vector<std::string> kUiCommands = {"plugin:event|listen",           "plugin:event|unlisten",
                                              "plugin:window|get_all_windows", "plugin:window|show",
                                              "plugin:window|set_focus",       "plugin:window|hide",
                                              "plugin:window|start_dragging",  "plugin:window|internal_toggle_maximize",
                                              "plugin:opener|open_url"};

// Two commands yield four permissions, an allow and a deny for each. The permission's name has
// hyphens where the command has underscores, so "emit_to" gives "deny-emit-to", while the command
// stored inside keeps its underscores.
TEST(Acl, ManifestFollowsTheNamingRule) {
  Manifest m = plugin_manifest("core:menu", {"set_as_help_menu_for_nsapp", "emit_to"}, {});
  ASSERT_EQ(m.permissions.size(), 4u);
  const Permission* allow = m.find("allow-set-as-help-menu-for-nsapp");
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->allow, std::vector<std::string>{"set_as_help_menu_for_nsapp"});
  EXPECT_TRUE(allow->deny.empty());
  const Permission* deny = m.find("deny-emit-to");
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(deny->deny, std::vector<std::string>{"emit_to"});
  EXPECT_TRUE(deny->allow.empty());
}

TEST(Acl, ResolvesExactlyTheNineCommandsTheUiCalls) {
  const AccessList& list = app_access_list();
  EXPECT_FALSE(list.app);
  std::vector<std::string> names;
  for (const auto& [name, entries] : list.allowed) {
    names.push_back(name);
    // The size is asserted before entries[0] is read; a second grant of the same command would add
    // an entry and fail here.
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_TRUE(entries[0].local);
    EXPECT_EQ(entries[0].windows, (std::vector<std::string>{"main", "popover"}));
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_FALSE(entries[0].scope_id);
  }
  // The names were collected in the list's own iteration order, which is sorted, so the
  // expectation has to be sorted before the two vectors can be equal.
  std::vector<std::string> want = kUiCommands;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_TRUE(list.command_scopes.empty());
  ASSERT_EQ(list.global_scopes.size(), 1u);
  const Scopes& opener = list.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<UrlScope>{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(Acl, NestedDefaultSetsAndRepeatedGrantsCountEachTime) {
  // "core:default" expands to "core:a:default", which gives allow-one and "core:b:default", and
  // that in turn gives allow-three and deny-three. The capability also names allow-one directly,
  // so "plugin:a|one" ends with two entries. The command "two" has permissions but no set grants
  // them, so it stays out of the list.
  std::vector<Manifest> manifests = {
      {"core", {"core:a:default"}, {}},
      plugin_manifest("core:a", {"one", "two"}, {"allow-one", "core:b:default"}),
      plugin_manifest("core:b", {"three"}, {"allow-three", "deny-three"}),
  };
  Capability cap{{"w"}, {}, true, {"core:default", "core:a:allow-one"}};
  auto list = resolve(manifests, cap);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->allowed.at("plugin:a|one").size(), 2u);
  EXPECT_EQ(list->allowed.at("plugin:b|three").size(), 1u);
  EXPECT_EQ(list->denied.at("plugin:b|three").size(), 1u);
  EXPECT_FALSE(list->allowed.contains("plugin:a|two"));
  // A denial wins over an allowance.
  EXPECT_EQ(check(*list, "plugin:b|three", "w", true).error(), "Command plugin:b|three not allowed by ACL");

  // An unknown permission of a known manifest and an unknown manifest both fail the whole resolve;
  // neither is skipped.
  EXPECT_FALSE(resolve(manifests, {{"w"}, {}, true, {"core:a:allow-nothing"}}));
  EXPECT_FALSE(resolve(manifests, {{"w"}, {}, true, {"nowhere:default"}}));
}

TEST(Acl, CheckByWindowOriginAndName) {
  const AccessList& list = app_access_list();
  for (const auto& name : kUiCommands)
    for (const char* label : {"main", "popover"}) EXPECT_TRUE(check(list, name, label, true)) << name << " " << label;

  struct Case {
    std::string label;
    bool local;
    std::string name;
  };
  std::vector<Case> refused;
  // Labels are compared exactly: a different case, an added suffix or an unrelated name is
  // refused, for plugin commands and the application's own alike.
  for (const char* label : {"Main", "popover2", "probe", "glasses"}) {
    refused.push_back({label, true, "plugin:event|listen"});
    refused.push_back({label, true, "app_version"});
  }
  // The same names from an admitted window are refused when the origin is not local, so the label
  // alone is not enough.
  refused.push_back({"main", false, "plugin:event|listen"});
  refused.push_back({"main", false, "app_version"});
  for (const char* name :
       {"plugin:window|set_size", "plugin:window|set_title", "plugin:window|set_fullscreen", "plugin:window|create",
        "plugin:window|destroy", "plugin:webview|create_webview_window", "plugin:webview|set_webview_zoom",
        "plugin:webview|print", "plugin:opener|open_path", "plugin:updater|check", "plugin:updater|download",
        "plugin:updater|install", "plugin:updater|download_and_install", "plugin:window|close",
        "plugin:window|set_position", "plugin:app|version", "plugin:Event|listen", "plugin:event|Listen"})
    refused.push_back({"main", true, name});
  for (const auto& c : refused) {
    auto r = check(list, c.name, c.label, c.local);
    ASSERT_FALSE(r) << c.name << " from " << c.label;
    EXPECT_EQ(r.error(), "Command " + c.name + " not allowed by ACL");
  }
  // The application's own commands pass from our pages.
  EXPECT_TRUE(check(list, "app_version", "popover", true));
}

TEST(Acl, OpenUrlOnlyForTheFourSchemes) {
  const AccessList& list = app_access_list();
  for (const char* url : {"mailto:a@b.example", "tel:+123", "http://x.example/", "https://x.example/a?b"})
    EXPECT_TRUE(check_open_url(list, url)) << url;
  // The scopes are matched against the text as given, with no normalising: an upper-case scheme or
  // a leading space is refused although the rest looks like an allowed address.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x.example", " https://x", "ftp://x"}) {
    auto r = check_open_url(list, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
}

TEST(Acl, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "Main", false},  {"main", "main2", false}, {"https://*", "https://", true},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"*", "", true},          {"", "", true},
      {"", "x", false}};
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
