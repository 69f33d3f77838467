// Record tokens: the variable set that receives log records.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string_view>

#include "VariableSet.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// The memory of a record set: the tokens of a record fit in the set's own
// arena, so filling a set costs no allocation; what does not fit comes from
// the heap. Nothing is given back before the set ends, which suits sets that
// are filled once or twice (per record, per counter or stopwatch).
class CRecordArena {
 protected:
  CRecordArena() = default;
  CRecordArena(const CRecordArena&) = delete;
  CRecordArena& operator=(const CRecordArena&) = delete;

  alignas(std::max_align_t) std::byte m_abArena[4096];
  std::pmr::monotonic_buffer_resource m_arena{m_abArena, sizeof m_abArena};
};

// A variable set that receives log records, with the standard characters.
// Runs in context scopes of class "LTS" with the set's name.
class CLogVariableSet : private CRecordArena, public CVariableSet {
 public:
  CLogVariableSet(LPCWSTR pszName, CVariableSet* pParent)
      : CVariableSet(&m_arena, pszName, pParent) {
    ReserveTokens(kRecordTokens);
  }

  // Adds the record's tokens, each name followed by pszSuffix (null or empty:
  // none): LMMT, LMFT, LMOffset, LMPID, LMTID, LMCP, LMCX, LMMACH, LMPROC,
  // LMMOD, LMFile, LMLine, LMMSG, the time tokens, then the name=value pairs
  // the message carries in LMVARS{...} under their own names. Tokens added
  // before a failure stay.
  BOOL TokenizeLogMessage(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm,
                          LPCWSTR pszSuffix);
  // TokenizeLogMessage without a suffix into a set that holds no tokens yet
  // and that its caller only looks up and expands on: the lookups see the
  // same tokens and the same errors are reported, but a record token is made
  // only when a lookup first asks for it. So it is when no trace can be
  // written (they would name every token), the message carries no LMVARS
  // and TimeFmt is defined nowhere along the chain; then the record's time
  // is checked at once (errors 1 and 220) and the record's texts must
  // outlive the set's lookups. Otherwise it is TokenizeLogMessage.
  BOOL TokenizeOnDemand(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm);
  // LMSRC, LMLCL and LMGMT: the time at the source (dwlTime plus sGMTOffset
  // minutes), on this machine and in UTC, formatted by the token TimeFmt (a
  // strftime format, expanded on the set) when it is defined, else as
  // "M/D/YYYY H:MM:SS AM". Errors 1 and 220; no token is added then.
  BOOL AddTimeTokens(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm, LPCWSTR pszSuffix);
  // Adds the non-empty items of a list (separator |, escape /, quote ') as
  // name=value pairs.
  BOOL AddTokenList(LPCWSTR pszFile, int nLine, LPCWSTR pszTokens);

 protected:
  BOOL AddTokenOnDemand(std::u16string_view upperName) override;

 private:
  // The tokens of a record and a few LMVARS pairs.
  static constexpr size_t kRecordTokens = 24;

  void AddSuffixed(LPCWSTR pszBase, LPCWSTR pszSuffix, LPCWSTR pszValue);

  // The record of TokenizeOnDemand and, by position among the record
  // tokens, those not made yet.
  tagQN_LOG_MESSAGE m_lmOnDemand = {};
  unsigned m_uOnDemand = 0;
};
