// Extension handlers: checks run over a peer's chains for each extension of its certificates.
//
// A HandlerFactory pairs an extension identifier with a function that makes the check from the
// handler Options. HandlerFactories keeps factories in registration order, and WithOptions
// makes a HandlerFuncMap: for each identifier, its checks in that order. AllHandlers() is the
// default list, filled before main and only read afterwards; a map is built once per TLS
// options record and only read, so handlers run concurrently on handshake threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/certificate.h"
#include "extensions/revocation_db.h"

namespace moxel::extensions {

// Settings given to every handler.
struct Options {
  // Whitelisted CA certificates; absent when not configured.
  std::optional<std::vector<crypto::Certificate>> PeerCAWhitelist;
  // The revocation database; may be null.
  std::shared_ptr<RevocationDB> RevDB;
  // The allowed peer identity versions ("latest", "*", "0,1", "0-3", ...).
  std::string PeerIDVersions;
};

// The peer's chains, each leaf first; handlers judge the first.
using Chains = std::span<const std::vector<crypto::Certificate>>;
using HandlerFunc = std::function<moxel::Error(const crypto::Extension& ext, Chains chains)>;
using HandlerFactoryFunc = std::function<HandlerFunc(const Options& opts)>;
using HandlerFuncMap = std::map<std::string, std::vector<HandlerFunc>, std::less<>>;

class HandlerFactory {
 public:
  HandlerFactory(std::string id, HandlerFactoryFunc func)
      : id_(std::move(id)), func_(std::move(func)) {}

  const std::string& ID() const { return id_; }
  HandlerFunc NewHandlerFunc(const Options& opts) const { return func_(opts); }

 private:
  std::string id_;
  HandlerFactoryFunc func_;
};

HandlerFactory NewHandlerFactory(std::string id, HandlerFactoryFunc func);

class HandlerFactories {
 public:
  // Appends the factories in the order given.
  void Register(std::initializer_list<HandlerFactory> factories);
  // Every factory's handler made with opts, filed under its identifier after those already there.
  HandlerFuncMap WithOptions(const Options& opts) const;
  const std::vector<HandlerFactory>& List() const { return factories_; }

 private:
  std::vector<HandlerFactory> factories_;
};

// The signed-leaf check (2.999.1.1): the extension's value must be a signature by one of the
// whitelisted CAs over the leaf's to-be-signed bytes.
const HandlerFactory& CAWhitelistSignedLeafHandler();
// The revocation check (2.999.1.2): refuses a chain whose CA or leaf key the database holds a
// revocation for.
const HandlerFactory& RevocationCheckHandler();
// The revocation update (2.999.1.2): stores the revocation the extension carries.
const HandlerFactory& RevocationUpdateHandler();
// The identity version check (2.999.2.1) against Options::PeerIDVersions.
const HandlerFactory& IDVersionHandler();

// The default factories, in registration order: signed leaf, revocation check, revocation
// update, identity version.
const HandlerFactories& AllHandlers();

}  // namespace moxel::extensions
