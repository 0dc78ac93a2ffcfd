/*
 * Runs the phone's half of the pairing exchange and derives the bytes that tie it to one TLS
 * connection. pair_with_code first asks binding for those bytes, then alternates sends and reads
 * on the control stream, while one PhonePairing object carries the state from the first message to
 * the last check. A failed step becomes a PairOutcome. There is no time limit here, so a silent
 * desktop keeps the caller waiting.
 */
#include "quon_remote_net/testing/pairing.hpp"

#include <algorithm>
#include <string>

#include "quon_remote/testing/phone_pairing.hpp"
#include "quon_remote_net/tls.hpp"

namespace quon_remote_net::testing {

namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;

std::optional<quon_remote::pairing::Context> binding(const TestPhone& phone) {
  const auto exporter = phone.exporter();
  const auto desktop = phone.desktop_fingerprint();
  if (!exporter || !desktop) return std::nullopt;
  const auto mine = tls::fingerprint(phone.certificate());
  quon_remote::pairing::Context c{};
  // The layout is fixed: the exporter at bytes 0 to 31, the phone's fingerprint from 32, the
  // desktop's from 64. Swapping parts would give another context.
  std::copy(exporter->begin(), exporter->end(), c.begin());
  std::copy(mine.begin(), mine.end(), c.begin() + 32);
  std::copy(desktop->begin(), desktop->end(), c.begin() + 64);
  return c;
}

quic::Task<PairOutcome> pair_with_code(TestPhone& phone, std::string_view code,
                                       std::function<void(const msg::HostMsg&)> seen) {
  const auto context = binding(phone);
  if (!context) co_return PairOutcome::Ended;
  quon_remote::testing::PhonePairing side(code, *context);
  // The exchange reads through this lambda so that `seen` also gets the replies consumed here,
  // including one that ends it as Refused.
  auto next = [&]() -> quic::Task<std::optional<msg::HostMsg>> {
    auto m = co_await phone.read_host_msg();
    if (m && seen) seen(*m);
    co_return m;
  };
  const auto& mine = side.message();
  // Named messages: g++ 12 destroys some temporaries of a co_await expression twice.
  const msg::PhoneMsg start = pm::PairStart{msg::Bytes(mine.begin(), mine.end())};
  if (!co_await phone.send(start)) co_return PairOutcome::Ended;
  const auto reply = co_await next();
  if (!reply) co_return PairOutcome::Ended;
  const auto* r = std::get_if<hm::PairReply>(&*reply);
  if (!r) co_return PairOutcome::Refused;
  const auto mac = side.on_reply(r->msg);
  if (!mac) co_return PairOutcome::Refused;
  const msg::PhoneMsg confirm = pm::PairConfirm{*mac};
  if (!co_await phone.send(confirm)) co_return PairOutcome::Ended;
  const auto done = co_await next();
  if (!done) co_return PairOutcome::Ended;
  const auto* d = std::get_if<hm::PairDone>(&*done);
  if (!d) co_return PairOutcome::Refused;
  co_return side.host_confirmed(d->mac) ? PairOutcome::Paired : PairOutcome::Unverified;
}

}  // namespace quon_remote_net::testing
