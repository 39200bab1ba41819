// A test's way to have every allocation of its thread fail, as when the
// process has reached its limit. Linking refuse_memory.cpp replaces the
// global operator new of the test program.
#pragma once

struct refuse_memory {
  refuse_memory();
  ~refuse_memory();
  refuse_memory(const refuse_memory&) = delete;
  refuse_memory& operator=(const refuse_memory&) = delete;
};
