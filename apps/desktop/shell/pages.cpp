// Our pages: the origin of an address, the scheme that serves the pages and the navigation policy that keeps a
// web view on our origin.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {

std::string origin_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (uri.substr(colon, 3) != "://") return {};
  auto host_start = colon + 3;
  auto end = uri.find_first_of("/?#", host_start);
  if (end == std::string_view::npos) end = uri.size();
  if (end == host_start) return {};
  return std::string(uri.substr(0, end));
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  base::Result<Response> r = impl->options.page_server ? impl->options.page_server(uri != nullptr ? uri : "")
                                                       : base::fail(base::ErrorKind::NotFound, "no page server");
  // A failed page server ends the request as a load error, not as a response with an error status.
  if (!r) {
    const quon_os::glib::Error error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, r.error().message.c_str())};
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body moves to the heap so that the bytes can serve it without a copy. Its address and size
  // are read beforehand because the order in which call arguments are evaluated is not fixed, and
  // release() empties the pointer.
  auto body = std::make_unique<std::string>(std::move(r->body));
  const char* text = body->data();
  const size_t size = body->size();
  const quon_os::glib::Bytes bytes{
      g_bytes_new_with_free_func(text, size, base::delete_as<std::string>, body.release())};  // the bytes own it
  const quon_os::glib::Object<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes.get())};
  const quon_os::glib::Object<WebKitURISchemeResponse> response{
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())))};
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), r->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated names, so a header listed twice is sent twice.
  for (auto& [k, v] : r->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default.
// Requests for a new window are dropped whatever their address.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The whole origin has to match, port included. An address without an origin compares as an
  // empty string, so "about:blank" is refused as long as page_origin is not empty.
  if (uri != nullptr && origin_of(uri) == static_cast<View*>(data)->impl->options.page_origin) return FALSE;
  base::logger::warn("quon_app_lib::shell", "navegación rechazada: {}", uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace quon_app_lib::shell
