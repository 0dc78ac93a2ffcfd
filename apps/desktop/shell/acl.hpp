#pragma once
// Which plugin commands of the web-view shell a page may call: the shell's permission manifests, the
// application's one capability, and the access list resolved from them when the application is built.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_app_lib::acl {

// The only scope value in use: a URL pattern ("https://*").
struct UrlScope {
  std::string url;
  bool operator==(const UrlScope&) const = default;
};

struct Permission {
  std::string id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<UrlScope> scope_allow;
  std::vector<UrlScope> scope_deny;
};

struct Manifest {
  std::string key;                       // "core:window", "opener"; "core" holds only a default set
  std::vector<std::string> default_set;  // permission ids of this manifest, or grants of another
  std::vector<Permission> permissions;

  const Permission* find(std::string_view id) const;
};

// A plugin's manifest by the naming rule: "allow-<cmd>" and "deny-<cmd>" for every command, "_" written "-".
Manifest plugin_manifest(std::string key, const std::vector<std::string>& commands,
                         std::vector<std::string> default_set);

// The manifests of our shell's plugins (event, window, opener) and the "core" default set.
std::vector<Manifest> shell_manifests();

struct Capability {
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view label patterns
  bool local = true;                  // pages served from our own assets only
  std::vector<std::string> grants;    // "manifest key:permission id"
};

// The application's one capability: windows "main" and "popover", local pages.
Capability app_capability();

struct Entry {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct Scopes {
  std::vector<UrlScope> allow;
  std::vector<UrlScope> deny;
};

struct AccessList {
  bool app = false;  // permissions declared for the application's own commands: none
  std::map<std::string, std::vector<Entry>, std::less<>> allowed;
  std::map<std::string, std::vector<Entry>, std::less<>> denied;
  std::map<std::uint64_t, Scopes> command_scopes;
  std::map<std::string, Scopes, std::less<>> global_scopes;
  // Who may call the application's own commands: the capability's windows, from local pages.
  Entry pages;
};

// Expands the capability's grants over the manifests. A grant naming an unknown manifest or permission is an
// error (the fixed data never has one).
std::expected<AccessList, std::string> resolve(const std::vector<Manifest>& manifests, const Capability& capability);

// The list the application runs with: `resolve(shell_manifests(), app_capability())`.
const AccessList& app_access_list();

// Whether a page may invoke `name`. `label` is the calling window's, `local` whether the page is one the
// application serves from its own assets. Plugin commands follow the list; an application command needs only
// a caller of ours (a window the capability names, a local page). A refusal answers the rejection text.
std::expected<void, std::string> check(const AccessList& list, std::string_view name, std::string_view label,
                                       bool local);

// The opener's scope: a URL opens only when an allow pattern of "opener" matches it and no deny pattern does.
std::expected<void, std::string> check_open_url(const AccessList& list, std::string_view url);

// '*' matches any run of characters, everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace quon_app_lib::acl
