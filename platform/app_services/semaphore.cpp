#include "semaphore.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// One thread waiting in a take. It sleeps on its own condition variable, so
// that a give wakes exactly the waiter at the head of the queue.
struct Waiter {
    int32_t units;
    std::condition_variable wake;
};

struct Semaphore {
    std::string name;
    std::mutex lock;
    int64_t count = 0;
    bool removed = false;
    std::deque<Waiter*> waiters; // in arrival order
};

// Ids are never reused within a run, so a stale id can only fail.
std::mutex g_table_lock;
std::unordered_map<SemId, std::shared_ptr<Semaphore>> g_table;
SemId g_next_id = 1;

std::shared_ptr<Semaphore> find(SemId id)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = g_table.find(id);
    return it == g_table.end() ? nullptr : it->second;
}

// Called with the semaphore locked: wakes the head waiter if it can be served.
void wake_head(Semaphore& sem)
{
    if (!sem.waiters.empty() && sem.count >= sem.waiters.front()->units)
        sem.waiters.front()->wake.notify_one();
}

} // namespace

SemId sem_new(int32_t count, char const* name)
{
    if (count < 0)
        return STATUS_BAD_VALUE;
    auto sem = std::make_shared<Semaphore>();
    sem->name = name ? name : "";
    sem->count = count;
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (g_next_id == INT32_MAX)
        return STATUS_NO_MEMORY;
    SemId id = g_next_id++;
    g_table.emplace(id, std::move(sem));
    return id;
}

Status sem_remove(SemId id)
{
    std::shared_ptr<Semaphore> sem;
    {
        std::lock_guard<std::mutex> guard(g_table_lock);
        auto it = g_table.find(id);
        if (it == g_table.end())
            return STATUS_BAD_SEM_ID;
        sem = std::move(it->second);
        g_table.erase(it);
    }
    std::lock_guard<std::mutex> guard(sem->lock);
    sem->removed = true;
    for (Waiter* waiter : sem->waiters)
        waiter->wake.notify_one();
    return STATUS_OK;
}

Status sem_take(SemId id)
{
    return sem_take_n(id, 1, 0, 0);
}

Status sem_take_n(SemId id, int32_t n, uint32_t, int64_t)
{
    if (n < 1)
        return STATUS_BAD_VALUE;
    std::shared_ptr<Semaphore> sem = find(id);
    if (!sem)
        return STATUS_BAD_SEM_ID;
    std::unique_lock<std::mutex> guard(sem->lock);
    if (sem->removed)
        return STATUS_BAD_SEM_ID;
    if (sem->waiters.empty() && sem->count >= n) {
        sem->count -= n;
        return STATUS_OK;
    }
    Waiter self { n, {} };
    sem->waiters.push_back(&self);
    self.wake.wait(guard, [&] { return sem->removed || (sem->waiters.front() == &self && sem->count >= n); });
    if (sem->removed)
        return STATUS_BAD_SEM_ID; // the remover has cleared nothing; the queue dies with the semaphore
    sem->count -= n;
    sem->waiters.pop_front();
    wake_head(*sem);
    return STATUS_OK;
}

Status sem_give_n(SemId id, int32_t n, uint32_t)
{
    if (n < 0)
        return STATUS_BAD_VALUE;
    std::shared_ptr<Semaphore> sem = find(id);
    if (!sem)
        return STATUS_BAD_SEM_ID;
    std::lock_guard<std::mutex> guard(sem->lock);
    if (sem->removed)
        return STATUS_BAD_SEM_ID;
    if (n == 0)
        return STATUS_OK;
    sem->count += n;
    // Waking only signals the waiter; it runs when the scheduler picks it, so
    // the giver keeps the processor.
    wake_head(*sem);
    return STATUS_OK;
}

Status sem_count(SemId id, int32_t* count, int32_t* waiting)
{
    std::shared_ptr<Semaphore> sem = find(id);
    if (!sem)
        return STATUS_BAD_SEM_ID;
    std::lock_guard<std::mutex> guard(sem->lock);
    if (sem->removed)
        return STATUS_BAD_SEM_ID;
    *count = int32_t(sem->count);
    if (waiting)
        *waiting = int32_t(sem->waiters.size());
    return STATUS_OK;
}
