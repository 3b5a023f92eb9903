#pragma once
// PatchVerifier::Verify: how an installation on disk differs from its patch
// database and, for chunking, from the release manifest. Runs the manifest,
// database, chunk-consistency and file-system scans side by side, then
// classifies every path in one merge of path-id-sorted lists. Reads no file
// content; may rename entries on disk only to correct their letter case.
//
// The parameters and the context are borrowed for the call. Every task the
// call starts has ended or been told to stop (its token cancelled) when it
// returns; the scans hold shared handles of what they read.

#include <utility>  // before the asio headers, which use std::exchange
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

boost::asio::awaitable<PatcherResult<VerificationResult>> Verify(std::optional<runtime::CancellationToken> cancel,
                                                                 const VerifyContext& context,
                                                                 const VerifyParameters& parameters);

}  // namespace patcher::patch::verifier
