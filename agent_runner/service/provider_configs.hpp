#pragma once
// The model providers filed by chat requests: api_configs (service uuid -> provider, API key
// included) and project_service_uuids (project -> the uuid of its latest provider).
//
// A filing lives as long as something needs it: the request until its receipt, and a new agent
// launched with that uuid in its environment until the agent's lifecycle ends. Dropping the
// ProviderFiling removes both entries (the project's only while it still names this uuid), so
// API keys do not pile up in memory for every request ever served.
#include <memory>
#include <string>

#include "base/util/sharded_map.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_runner {

using ApiConfigMap = base::ShardedMap<std::string, shared_types::ModelProviderConfig>;
using ProjectServiceMap = base::ShardedMap<std::string, std::string>;

class ProviderFiling {
  public:
    ProviderFiling() = default;
    // Files `provider` under `service_uuid` and the uuid under `project_id` (replacing the
    // project's earlier one).
    static ProviderFiling file(std::shared_ptr<ApiConfigMap> api_configs,
                               std::shared_ptr<ProjectServiceMap> project_service_uuids,
                               std::string project_id, std::string service_uuid,
                               shared_types::ModelProviderConfig provider);

    ProviderFiling(ProviderFiling&& other) noexcept;
    ProviderFiling& operator=(ProviderFiling&& other) noexcept;
    ProviderFiling(const ProviderFiling&) = delete;
    ProviderFiling& operator=(const ProviderFiling&) = delete;
    ~ProviderFiling() { release(); }

    bool active() const { return api_configs_ != nullptr; }
    const std::string& service_uuid() const { return service_uuid_; }
    // Removes the entries now (idempotent).
    void release() noexcept;

  private:
    std::shared_ptr<ApiConfigMap> api_configs_;
    std::shared_ptr<ProjectServiceMap> project_service_uuids_;
    std::string project_id_;
    std::string service_uuid_;
};

}  // namespace agent_runner
