#pragma once
// Which processes of a given name run, read from the process table (no program
// is started). Short command names compare on their first 16 characters, as
// the kernel keeps them; the Linux kernel keeps 15, so longer names never match.
#include <QList>
#include <QString>
#include <cstddef>
#include <sys/types.h>

// 0 found at least one; -1 none; -2 bad arguments; -3 the table could not be
// read (error = errno); -5 more matches than `capacity`.
int GetAllPIDsForProcessName(const char* name, pid_t* pids, size_t capacity, size_t* count, int* error);
// The id when exactly one process has the name; -1 otherwise.
pid_t GetPIDForProcessName(const char* name);
// How many processes run the executable file `name` with `user` as effective user.
int processIDsForUserName(const QString& name, const QString& user);
// Ids of the console user's processes of that name; [-1] when nobody is at the console.
QList<int> processIDsForName(const QString& name);
