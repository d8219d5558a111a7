#pragma once
// libjack ends its own threads with an asynchronous cancel when a client closes, and RtAudio closes its
// stream from a thread of its own the moment a JACK server goes, while libjack's thread that told it is
// still running. A cancel that lands in C++ code between two calls (RtAudio's console message, a
// destructor) ends in std::terminate and takes the whole program with it. Every thread libjack starts in
// this process goes through `StartJackThread` instead, and such a thread ends as a cancelled one would.

#include <pthread.h>

namespace padloom::standalone {

// Makes libjack start its threads with `StartJackThread` and sends a terminate on such a thread that
// comes from a cancel to the thread's own end. Once per process, before the first JACK client opens.
void GuardJackThreads();

// pthread_create for libjack: the same thread, started so that a cancel ending in std::terminate ends
// only the thread, with PTHREAD_CANCELED for its joiner.
int StartJackThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument);

}  // namespace padloom::standalone
