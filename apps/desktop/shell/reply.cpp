// The answers to the page's calls: given on the main thread, once, "no answer" when a reply is dropped unanswered.
#include <webkit2/webkit2.h>

#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {
namespace {

// Answers on the main thread and gives the references up there.
void answer(std::shared_ptr<Reply::State> state, bool ok, std::string text) {
  // The job shares the state, so the reply and its context outlive the Reply object that started
  // it.
  auto job = [state = std::move(state), ok, text = std::move(text)]() {
    if (ok) {
      const quon_os::glib::Object<JSCValue> value{jsc_value_new_from_json(state->context.get(), text.c_str())};
      // Text that is not JSON leaves an exception in the page's context. It is cleared so that it
      // does not linger there, and the page gets a rejection.
      JSCException* exception = jsc_context_get_exception(state->context.get());
      if (!value || exception != nullptr) {
        if (exception != nullptr) jsc_context_clear_exception(state->context.get());
        webkit_script_message_reply_return_error_message(state->reply.get(), "answer is not JSON");
      } else {
        webkit_script_message_reply_return_value(state->reply.get(), value.get());
      }
    } else {
      webkit_script_message_reply_return_error_message(state->reply.get(), text.c_str());
    }
    // The references are dropped inside the job, which keeps their release on the main thread even
    // if the last Reply dies elsewhere.
    state->reply.reset();
    state->context.reset();
  };
  if (on_main_thread()) {
    job();
  } else {
    quon_os::main_queue::post(std::move(job));
  }
}

}  // namespace

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call this object still holds is answered before it is overwritten; otherwise the page's
    // promise would stay pending.
    if (state_ && !state_->answered.exchange(true)) answer(state_, false, "no answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_ && !state_->answered.exchange(true)) answer(state_, false, "no answer");
}

void Reply::resolve(std::string json) {
  // The exchange lets one caller through, so the first of resolve, reject and destruction wins,
  // across threads too.
  if (!state_ || state_->answered.exchange(true)) return;
  answer(state_, true, std::move(json));
}

void Reply::reject(std::string text) {
  if (!state_ || state_->answered.exchange(true)) return;
  answer(state_, false, std::move(text));
}

// True as soon as an answer is claimed, even if its job is still queued; false for a moved-from
// reply.
bool Reply::answered() const { return state_ && state_->answered.load(); }

}  // namespace quon_app_lib::shell
