// The text a pipe's client writes, cut into its lines: the bytes of each
// read in the ANSI code page, a line ended by CR LF. For File Interception
// and its tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

class CLineAssembler {
 public:
  using LineSink = std::function<void(const std::u16string& strLine)>;

  // Hands every line, without its CR LF, to SINK.
  explicit CLineAssembler(LineSink sink) : m_sink(std::move(sink)) {}

  // Takes the bytes of one read, up to its first zero byte (the rest of the
  // read is dropped), and hands on every line they end. A character whose
  // bytes the read splits waits for the next read.
  void Add(const char* pBytes, size_t cbRead);

  // The client is gone: what is left without a line end is one more line.
  void Finish();

 private:
  void EmitLines(size_t nSearchFrom);

  LineSink m_sink;
  std::u16string m_strPending;  // text not yet ended by CR LF
  std::string m_strHeld;        // bytes of a character the last read split
};
