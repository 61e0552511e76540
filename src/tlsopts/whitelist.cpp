/*
 * Holds the built-in whitelist text that configure parses when whitelist checking is on and no
 * path is set.
 */
#include "tlsopts/internal/whitelist.h"

namespace moxel::tlsopts {

// A namespace-scope const is local to its file unless declared extern, so the header above must
// stay included.
const std::string_view kDefaultPeerCAWhitelist =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBWjCCAQCgAwIBAgIQM0JTlKb9bWf8t1tPCibjYDAKBggqhkjOPQQDAjAQMQ4w\n"
    "DAYDVQQKDAVNb3hlbDAiGA8wMDAxMDEwMTAwMDAwMFoYDzAwMDEwMTAxMDAwMDAw\n"
    "WjAQMQ4wDAYDVQQKDAVNb3hlbDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABLFU\n"
    "Gsdh4oySFKkqMDf/bZ1m+RAGd4tRUoy8TUwMLNmn4mXXL8cC8XvT3d2ksDUWmcP2\n"
    "Lxb6kAgmhhF3lJR7mwajODA2MA4GA1UdDwEB/wQEAwICBDATBgNVHSUEDDAKBggr\n"
    "BgEFBQcDATAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDkzehI\n"
    "Gbonzdsc+RizaveSjMQYAFIFJU8VxSfgoHP8nAIgOnr0fa8PJ3pGEkLtvwiIwA2q\n"
    "HItVv7Yn0N6G5kH7+mg=\n"
    "-----END CERTIFICATE-----";

}  // namespace moxel::tlsopts
