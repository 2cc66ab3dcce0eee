#pragma once

// The vocal separation services as an open song reaches them: one protocol, shared with their
// implementations.

#include <memory>

#include "separation/SeparationServices.h"

namespace qv {

using separation::CancelCheck;
using separation::ModelDownloadServiceProtocol;
using separation::ProgressHandler;
using separation::VocalSeparationError;
using separation::VocalSeparationServiceProtocol;
// Thrown inside an isolation that was cancelled; never logged.
using IsolationCancelled = separation::SeparationCancelled;

// The real services: the model from the model store, separated on the CPU. New for each isolation.
std::shared_ptr<VocalSeparationServiceProtocol> makeVocalSeparationService();
std::shared_ptr<ModelDownloadServiceProtocol> makeModelDownloadService();

} // namespace qv
