#pragma once
// The columnar door's inputs: columns from buffer-protocol objects (numpy arrays; no copy) and
// from Arrow C data interface capsules and streams, held for as long as a build reads them.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "feature-store-core/arrow_abi.h"
#include "feature-store-core/columnar.h"
#include "feature-store-core/store_error.h"
#include "python-module/columnar_module.h"

namespace ostrel::module {

void release_nothing_schema(ArrowSchema* s);
void release_nothing_array(ArrowArray* a);

// An Arrow array made over memory someone else owns (a Python buffer, or strings copied here).
struct MadeArray {
  std::string format;
  ArrowSchema schema{};
  ArrowArray array{};
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  // A dictionary's strings.
  std::vector<std::int32_t> offsets;
  std::string chars;
  std::unique_ptr<MadeArray> dictionary;

  void finish(std::int64_t length, std::int64_t null_count, std::int64_t n_buffers) {
    schema = ArrowSchema{format.c_str(),         nullptr, nullptr, 0, 0, nullptr, nullptr,
                         release_nothing_schema, nullptr};
    array = ArrowArray{
        length, null_count, 0, n_buffers, 0, buffers, nullptr, nullptr, release_nothing_array,
        nullptr};
    if (dictionary) {
      schema.dictionary = &dictionary->schema;
      array.dictionary = &dictionary->array;
    }
  }
};

// Everything the input columns point into, released with the interpreter lock held.
struct Inputs {
  std::deque<Py_buffer> buffers;
  std::deque<MadeArray> made;
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  std::deque<ArrowArrayStream> streams;
  std::vector<store::InputColumn> columns;
  std::string ts_format;

  Inputs() = default;
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  ~Inputs();
};

// Reads `source` (a list of (name, chunks) pairs, or an object with __arrow_c_stream__) into
// `in`; false with a Python exception set.
bool read_source(Inputs& in, PyObject* source);

}  // namespace ostrel::module
