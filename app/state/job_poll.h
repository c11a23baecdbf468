// The one way a feature reads its job's channel in a frame: every message already there, without
// blocking, each handed to the feature's own step.
#pragma once

#include "engine/jobs.h"

namespace ostrany {

enum class PollResult {
    Pending,       // the channel is open and empty: the job goes on, ask for another frame
    Finished,      // a message ended the job: the feature has let go of it
    Disconnected,  // the job ended without a last word (or there was no job)
};

// Calls `apply(message)` for each waiting message until one returns true (the job's last word),
// in which case the caller's slot must no longer be read: the poll stops there.
template <class T, class Apply>
PollResult drain_messages(Receiver<T>& receiver, Apply&& apply) {
    while (true) {
        auto message = receiver.try_recv();
        if (!message)
            return message.error() == RecvError::Empty ? PollResult::Pending
                                                       : PollResult::Disconnected;
        if (apply(*message))
            return PollResult::Finished;
    }
}

}  // namespace ostrany
