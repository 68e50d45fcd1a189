/*
 * Turns namespace and pod list requests into promises that are fulfilled from worker tasks and
 * HTTP callbacks. A call copies the handles and limits it needs and spawns a task; the task gets a
 * client, sets the limits on it and issues a GET, and the response callback parses the body and
 * sets the sender. Pods take one request per namespace, chained through a PodListing that its own
 * callbacks keep alive. A failed client, request or parse goes to the same sender as its error, so
 * the polling side has one place to look.
 */
#include "cluster/kube_svc.h"

#include "cluster/kube_api.h"
#include "cluster/kube_client.h"
#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::kube_svc";

std::string joined_names(const std::vector<NamespaceData>& namespaces) {
    std::string out;
    for (size_t i = 0; i < namespaces.size(); ++i) {
        if (i > 0) out += ", ";  // the all-namespaces entry shows as an empty name
        out += namespaces[i].name;
    }
    return out;
}

// Lists the pods of one namespace after the other, then fulfils the promise.
struct PodListing : std::enable_shared_from_this<PodListing> {
    KubeClient client;
    std::vector<NamespaceData> namespaces;
    size_t next = 0;
    std::vector<PodData> pods;
    PromiseSender<std::vector<PodData>> sender;

    // Issues one request or finishes; the callback calls it again, so requests never overlap and
    // `pods` needs no lock. With two namespaces `next` goes 0, 1, 2 and the third call fulfils the
    // promise. No namespaces at all gives an empty list without a request.
    void step() {
        if (next == namespaces.size()) {
            sender.set(std::move(pods));
            return;
        }
        const std::string& ns = namespaces[next++].name;
        // The captured pointer keeps client, names and sender alive once the task that started the
        // listing has returned. shared_from_this() needs the object to be held by a shared_ptr
        // already.
        client.get(pods_path(ns), [self = shared_from_this()](Result<std::string> body) {
            if (!body) {
                // Pods gathered from earlier namespaces are dropped: the error becomes the answer
                // and step() is not called again.
                self->sender.set(std::unexpected(std::move(body.error())));
                return;
            }
            auto list = parse_pod_list(*body);
            if (!list) {
                self->sender.set(std::unexpected(std::move(list.error())));
                return;
            }
            for (auto& p : *list)
                self->pods.push_back(std::move(p));
            self->step();
        });
    }
};

}  // namespace

// Both failures carry the same outer text; the "HTTP engine" context tells the first from the
// second.
Result<std::shared_ptr<KubeSvc>> KubeSvc::create(RuntimeOptions options) {
    auto http = HttpEngine::create();
    if (!http) return wrap_error(http.error().context("HTTP engine"), "Could not create runtime");
    auto runtime = Runtime::create(options);
    if (!runtime) return wrap_error(runtime.error(), "Could not create runtime");
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<KubeSvc>(new KubeSvc(std::move(*runtime), std::move(*http)));
}

KubeSvc::~KubeSvc() {
    shutdown();
}

void KubeSvc::shutdown(std::chrono::milliseconds deadline) {
    // No new work first, then the transfers (their on_done callbacks find the pool closed), then
    // the threads.
    if (runtime_) runtime_->close();
    if (http_) http_->shutdown();
    if (runtime_) runtime_->shutdown(deadline);
}

Promise<std::vector<NamespaceData>> KubeSvc::get_namespaces(const std::string& context) {
    LOG_INFO("Loading namespaces in context '{}'", context);
    // Copied here because the task does not capture `this`: later changes to the fields leave a
    // started request as it is.
    const ClusterIo io = this->io();
    const auto timeout = list_connect_timeout;
    const auto idle = list_idle_timeout;
    const auto limit = list_body_limit;
    return spawn_async_with<std::vector<NamespaceData>>(
        io.runtime, [io, context, timeout, idle, limit](PromiseSender<std::vector<NamespaceData>> sender) {
            auto client = get_kube_client(io, context, timeout);
            if (!client) {
                sender.set(std::unexpected(std::move(client.error())));
                return;
            }
            client->set_idle_timeout(idle);
            client->set_body_limit(limit);
            // The response may arrive after this task has ended, so the callback shares ownership
            // of the sender.
            auto shared = std::make_shared<PromiseSender<std::vector<NamespaceData>>>(std::move(sender));
            client->get(namespaces_path(), [shared](Result<std::string> body) {
                if (!body) {
                    shared->set(std::unexpected(std::move(body.error())));
                    return;
                }
                auto names = parse_namespace_names(*body);
                if (!names) {
                    shared->set(std::unexpected(std::move(names.error())));
                    return;
                }
                std::vector<NamespaceData> list;
                list.reserve(names->size() + 1);
                // The empty name is what get_pods later hands to pods_path() for this entry. It is
                // present even when the server names no namespace.
                list.push_back(NamespaceData{"All", "", false, true});
                for (auto& n : *names)
                    list.push_back(NamespaceData{n, n, false, false});
                shared->set(std::move(list));
            });
        });
}

Promise<std::vector<PodData>> KubeSvc::get_pods(const std::string& context,
                                                std::vector<NamespaceData> namespaces) {
    // Must come before the lambda below, which moves `namespaces` away.
    LOG_INFO("Loading pods for namespaces '{}' in context '{}'", joined_names(namespaces), context);
    const ClusterIo io = this->io();
    const auto timeout = list_connect_timeout;
    const auto idle = list_idle_timeout;
    const auto limit = list_body_limit;
    // The lambda is mutable so that the captured names can be moved into the listing instead of
    // copied.
    return spawn_async_with<std::vector<PodData>>(
        io.runtime, [io, context, timeout, idle, limit,
                     namespaces = std::move(namespaces)](PromiseSender<std::vector<PodData>> sender) mutable {
            auto client = get_kube_client(io, context, timeout);
            if (!client) {
                sender.set(std::unexpected(std::move(client.error())));
                return;
            }
            client->set_idle_timeout(idle);
            client->set_body_limit(limit);
            auto listing = std::make_shared<PodListing>();
            listing->client = std::move(*client);
            listing->namespaces = std::move(namespaces);
            listing->sender = std::move(sender);
            listing->step();
        });
}

}  // namespace varneth
