/*
 * Keeps a provider and its project's uuid in two shared maps for as long as a filing owns them.
 * file() inserts the entries and returns the owner, a move hands the ownership on, and release()
 * takes the entries out. A null api_configs_ marks a filing that owns nothing.
 */
#include "agent_runner/service/provider_configs.hpp"

#include <utility>

namespace agent_runner {

ProviderFiling ProviderFiling::file(std::shared_ptr<ApiConfigMap> api_configs,
                                    std::shared_ptr<ProjectServiceMap> project_service_uuids,
                                    std::string project_id, std::string service_uuid,
                                    shared_types::ModelProviderConfig provider) {
    ProviderFiling filing;
    // Without a provider map nothing is filed, and the inactive result has nothing to release.
    if (!api_configs)
        return filing;
    api_configs->insert(service_uuid, std::move(provider));
    if (project_service_uuids)
        project_service_uuids->insert(project_id, service_uuid);
    filing.api_configs_ = std::move(api_configs);
    filing.project_service_uuids_ = std::move(project_service_uuids);
    filing.project_id_ = std::move(project_id);
    filing.service_uuid_ = std::move(service_uuid);
    return filing;
}

ProviderFiling::ProviderFiling(ProviderFiling&& other) noexcept
    : api_configs_(std::move(other.api_configs_)),
      project_service_uuids_(std::move(other.project_service_uuids_)),
      project_id_(std::move(other.project_id_)),
      service_uuid_(std::move(other.service_uuid_)) {
    other.api_configs_.reset();
    other.project_service_uuids_.reset();
}

ProviderFiling& ProviderFiling::operator=(ProviderFiling&& other) noexcept {
    // Self-assignment must not reach release(), which would remove entries that are still in use.
    if (this != &other) {
        release();
        api_configs_ = std::exchange(other.api_configs_, nullptr);
        project_service_uuids_ = std::exchange(other.project_service_uuids_, nullptr);
        project_id_ = std::move(other.project_id_);
        service_uuid_ = std::move(other.service_uuid_);
    }
    return *this;
}

void ProviderFiling::release() noexcept {
    if (!api_configs_)
        return;
    api_configs_->remove(service_uuid_);
    if (project_service_uuids_) {
        // A later request may have refiled the project: if this filing holds u1 and the map now
        // says u2, the entry stays.
        project_service_uuids_->remove_if(
            project_id_, [&](const std::string& uuid) { return uuid == service_uuid_; });
    }
    api_configs_.reset();
    project_service_uuids_.reset();
}

}  // namespace agent_runner
