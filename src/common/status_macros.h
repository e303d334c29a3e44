// RETURN_IF_ERROR / ASSIGN_OR_RETURN for absl::Status and absl::StatusOr.
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define AGENT_STATUS_CONCAT_INNER(a, b) a##b
#define AGENT_STATUS_CONCAT(a, b) AGENT_STATUS_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                      \
  do {                                             \
    ::absl::Status agent_status_ = (expr);         \
    if (!agent_status_.ok()) return agent_status_; \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr) \
  AGENT_ASSIGN_OR_RETURN_IMPL(AGENT_STATUS_CONCAT(agent_statusor_, __LINE__), lhs, expr)

// Several statements, so that a variable declared in lhs outlives the macro; an unbraced if cannot
// take it as its body.
#define AGENT_ASSIGN_OR_RETURN_IMPL(statusor, lhs, expr) \
  auto statusor = (expr);                                \
  if (!statusor.ok()) return statusor.status();          \
  lhs = std::move(statusor).value()
