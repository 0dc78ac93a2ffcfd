/*
 * Decides which commands a page may invoke and which URLs the opener accepts. Manifests name
 * permissions, the capability grants some of them to windows, and resolve expands those grants
 * into an AccessList keyed by full command name. check and check_open_url then only look things up
 * in that list, refusing whatever it does not name. Window labels and URLs go through the same
 * wildcard_match.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <cstdlib>

namespace quon_app_lib::acl {

const Permission* Manifest::find(std::string_view id) const {
  for (const auto& p : permissions)
    if (p.id == id) return &p;
  return nullptr;
}

Manifest plugin_manifest(std::string key, const std::vector<std::string>& commands,
                         std::vector<std::string> default_set) {
  Manifest m{std::move(key), std::move(default_set), {}};
  for (const auto& c : commands) {
    std::string dashed = c;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    // The id is dashed but the command keeps its underscores: "set_focus" gives "allow-set-focus",
    // which allows "set_focus". Grants use the first spelling, invocations the second.
    m.permissions.push_back({"allow-" + dashed, {c}, {}, {}, {}});
    m.permissions.push_back({"deny-" + dashed, {}, {c}, {}, {}});
  }
  return m;
}

std::vector<Manifest> shell_manifests() {
  std::vector<Manifest> out;
  out.push_back({"core", {"core:event:default", "core:window:default"}, {}});
  out.push_back(plugin_manifest("core:event", {"listen", "unlisten"}, {"allow-listen", "allow-unlisten"}));
  out.push_back(plugin_manifest(
      "core:window", {"get_all_windows", "show", "set_focus", "hide", "start_dragging", "internal_toggle_maximize"},
      {"allow-get-all-windows", "allow-internal-toggle-maximize"}));
  Manifest opener = plugin_manifest("opener", {"open_url"}, {"allow-open-url", "allow-default-urls"});
  // This permission names no command, only URL patterns, so the resolver files it as a scope of
  // the whole plugin.
  opener.permissions.push_back(
      {"allow-default-urls", {}, {}, {{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}, {}});
  out.push_back(std::move(opener));
  return out;
}

Capability app_capability() {
  return {{"main", "popover"},
          {},
          true,
          {"core:default", "core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
           "core:window:allow-start-dragging", "opener:default"}};
}

namespace {

// Holds references to the manifests and the capability, so both must outlive it; only the list is
// its own, and resolve moves that out at the end.
struct Resolver {
  const std::vector<Manifest>& manifests;
  const Capability& capability;
  AccessList list;

  const Manifest* manifest(std::string_view key) const {
    for (const auto& m : manifests)
      if (m.key == key) return &m;
    return nullptr;
  }

  Entry entry() const { return {capability.local, capability.windows, capability.webviews, std::nullopt}; }

  // Invoked names leave out the "core:" prefix: manifest "core:window" with command "show" becomes
  // "plugin:window|show", while "opener" stays as it is.
  static std::string plugin_of(std::string_view key) {
    if (key.starts_with("core:")) key.remove_prefix(5);
    return std::string(key);
  }

  std::expected<void, std::string> permission(const Manifest& m, const Permission& p) {
    const std::string plugin = plugin_of(m.key);
    for (const auto& c : p.allow) list.allowed["plugin:" + plugin + "|" + c].push_back(entry());
    for (const auto& c : p.deny) list.denied["plugin:" + plugin + "|" + c].push_back(entry());
    if (p.allow.empty() && p.deny.empty() && (!p.scope_allow.empty() || !p.scope_deny.empty())) {
      auto& scopes = list.global_scopes[plugin];
      scopes.allow.insert(scopes.allow.end(), p.scope_allow.begin(), p.scope_allow.end());
      scopes.deny.insert(scopes.deny.end(), p.scope_deny.begin(), p.scope_deny.end());
    }
    return {};
  }

  // `id` within manifest `m`: "default" is its default set; a set entry holding ':' is a grant of its own.
  std::expected<void, std::string> expand(const Manifest& m, std::string_view id, int depth) {
    // Default sets can name each other through grants, so the depth limit turns a cycle into an
    // error instead of endless recursion.
    if (depth > 8) return std::unexpected("default sets nest too deep at " + m.key);
    if (id == "default") {
      for (const auto& item : m.default_set) {
        // For example, "core:default" leads to the grant "core:event:default", whose own set holds
        // the plain id "allow-listen", looked up in that same manifest.
        auto r = item.find(':') == std::string::npos ? expand(m, item, depth + 1) : grant(item, depth + 1);
        if (!r) return r;
      }
      return {};
    }
    const Permission* p = m.find(id);
    if (!p) return std::unexpected("unknown permission " + m.key + ":" + std::string(id));
    return permission(m, *p);
  }

  std::expected<void, std::string> grant(std::string_view g, int depth) {
    // Splits at the last colon because manifest keys may contain one: "core:window:allow-hide" is
    // key "core:window" and id "allow-hide".
    auto colon = g.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("grant without a manifest: " + std::string(g));
    const Manifest* m = manifest(g.substr(0, colon));
    if (!m) return std::unexpected("unknown manifest in grant " + std::string(g));
    return expand(*m, g.substr(colon + 1), depth);
  }
};

bool matches_caller(const Entry& e, std::string_view label, bool local) {
  if (e.local != local) return false;
  return std::any_of(e.windows.begin(), e.windows.end(), [&](const auto& p) { return wildcard_match(p, label); });
}

std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace

std::expected<AccessList, std::string> resolve(const std::vector<Manifest>& manifests, const Capability& capability) {
  Resolver r{manifests, capability, {}};
  r.list.pages = r.entry();
  for (const auto& g : capability.grants)
    if (auto ok = r.grant(g, 0); !ok) return std::unexpected(ok.error());
  return std::move(r.list);
}

const AccessList& app_access_list() {
  // Resolved once, on the first call; the reference stays valid for the rest of the program.
  static const AccessList list = [] {
    auto r = resolve(shell_manifests(), app_capability());
    // Fixed data: a failure here is a fault of this file.
    if (!r) std::abort();
    return *std::move(r);
  }();
  return list;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point: linear in practice, no recursion on hostile input.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching resumes after it. With
      // "a*c" and "abcc", the star first takes "b", the pattern runs out at the second "c", and
      // the star then takes "bc", which matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check(const AccessList& list, std::string_view name, std::string_view label,
                                       bool local) {
  if (!name.starts_with("plugin:")) {
    // The application's own commands carry no permissions, but only our own pages may call them.
    if (!matches_caller(list.pages, label, local)) return std::unexpected(not_allowed(name));
    return {};
  }
  // A denied name is refused for every caller, whatever windows its entries list, and this comes
  // before any allowed entry is looked at.
  if (list.denied.contains(name)) return std::unexpected(not_allowed(name));
  auto it = list.allowed.find(name);
  if (it == list.allowed.end()) return std::unexpected(not_allowed(name));
  for (const auto& e : it->second)
    if (matches_caller(e, label, local)) return {};
  return std::unexpected(not_allowed(name));
}

std::expected<void, std::string> check_open_url(const AccessList& list, std::string_view url) {
  auto it = list.global_scopes.find("opener");
  auto refused = [&] { return std::unexpected("Not allowed to open url " + std::string(url)); };
  if (it == list.global_scopes.end()) return refused();
  // Deny patterns are tried first, so they win over an allow pattern matching the same URL; a URL
  // matching neither is refused.
  for (const auto& d : it->second.deny)
    if (wildcard_match(d.url, url)) return refused();
  for (const auto& a : it->second.allow)
    if (wildcard_match(a.url, url)) return {};
  return refused();
}

}  // namespace quon_app_lib::acl
