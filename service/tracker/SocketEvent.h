// Socket Interception: each definition is a TCP relay on the run thread. It
// listens on one address and port and, for every client, connects to the
// forward address and passes the bytes both ways; every chunk either side
// sends becomes a generated record before it is passed on, and the end of
// the connection one more.
#pragma once

#include "Events.h"
#include "VariableSet.h"
#include "vlt/socket.h"
#include "vlt/types.h"

// The listening socket of a definition is the definition itself.
class CSocketEventDef : public CEventDefImpl<kSocketInterception>, public CAsyncSocket {
 public:
  explicit CSocketEventDef(LPCWSTR pszName) : CEventDefImpl(pszName) {}

  // Reads the addresses and ports and listens; FALSE (reported) when a
  // parameter is missing or the socket cannot listen.
  BOOL Start() override;
  // A client connects: builds its pair of sides and connects the server side.
  void OnAccept(int nErrorCode) override;

  std::u16string m_strFTIP;
  std::u16string m_strFTPort;
  LONG m_nConnection = 0;
};

// One side of a relayed connection. The two sides of a connection own each
// other: the side that is told of the close deletes both.
class CInterceptorSocket : public CSocket {
 public:
  CInterceptorSocket(LONG nConnection, LPCWSTR pszDirection, CVariableSet* pParent);

  // A chunk from this side's peer: its record, then through the partner.
  void OnReceive(int nErrorCode) override;
  // The peer has closed: the close record, then both sides go.
  void OnClose(int nErrorCode) override;

  CVariableSet m_vars;
  LONG m_nTransmission = 0;
  CInterceptorSocket* m_pPartner = nullptr;

 private:
  // Closes and deletes the partner and then this side.
  void DeletePair();
};
