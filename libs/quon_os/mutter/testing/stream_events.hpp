#pragma once
// For tests: the events of a stream's PipeWire side handed to the stream by the test itself, with the PipeWire
// loop's lock held as on the loop's own thread, for what a real producer and PipeWire cannot be made to send.
#include "quon_os/mutter/pipewire.hpp"
#include "quon_os/mutter/stream.hpp"

struct spa_pod;

namespace quon_os::mutter::stream {

struct Stream::Callbacks {
  // The format the link settled on.
  static void format(Stream& s, const spa_pod* param) {
    pipewire::Lock lock;
    s.on_format(param);
  }
};

}  // namespace quon_os::mutter::stream
