// Scratch that a function keeps from call to call on each thread, so that it allocates only
// while its buffers grow. With mingw-w64 (the Windows build), thread_local objects live in
// emulated TLS, which GCC's runtime may free at a thread's exit before their destructors run:
// a destructor then reads freed memory (seen as a crash at a worker's exit under wine). There
// each call has buffers of its own instead.
#pragma once

#ifdef _WIN32
#define VIRUDI_THREAD_SCRATCH
#else
#define VIRUDI_THREAD_SCRATCH thread_local
#endif
