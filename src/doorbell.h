// The reader's doorbell, reader side: how a reader whose rings wake it only
// every half ring still wakes for a single record when it sleeps. The probe
// side (doorbell.bpf.h) says why and how the two meet.
#pragma once

#include <cstdint>
#include <memory>

#include "error.h"
#include "fd.h"
#include "mapping.h"

struct ring_buffer;

namespace fam {

class Doorbell {
 public:
  // state: the probe's one-slot array, memory-mappable, that tells it the
  // reader sleeps; bell: the ring buffer it then writes into. Both stay
  // open (as duplicates) for the doorbell's life.
  static Result<Doorbell> open(int stateFd, int bellFd);

  Doorbell(Doorbell&&) noexcept = default;
  Doorbell& operator=(Doorbell&&) noexcept = default;
  ~Doorbell();

  // Polls readable once the probe has rung.
  int fd() const noexcept { return bellMap_.get(); }

  // Tells the probe that the reader is about to sleep. Sequentially
  // consistent: a look at the rings after it sees every record whose probe
  // did not see it, and so did not ring.
  void sleeping() noexcept;

  // Tells the probe that the reader looks by itself again, and empties the
  // bell, which then polls readable no more.
  void awake() noexcept;

 private:
  struct RingBufferFree {
    void operator()(ring_buffer* rb) const noexcept;
  };

  Doorbell() = default;

  Fd stateMap_;
  Fd bellMap_;
  Mapping state_;
  std::uint32_t* asleep_ = nullptr;  // the state's slot, in state_
  std::unique_ptr<ring_buffer, RingBufferFree> bell_;
};

}  // namespace fam
