#pragma once
// The host-readable error queue "/Errors" and the console/queue error
// reporter. A stamped message starts with the header of the command being
// carried out (runtime/request.hpp).
#include <cstddef>
#include <mqueue.h>
#include <sys/types.h>

inline constexpr int kErrQueMessages = 32;
inline constexpr int kErrQueMessageSize = 1024;

extern mqd_t ErrQue;

void ErrorQueue();
int QueError(const char* text, int with_errno, int stamp);
int MsgQuePut(mqd_t queue, const void* data, std::size_t length);
int MsgQueRead(mqd_t queue, void* buffer, std::size_t size);
int MsgQueCount(mqd_t queue);
