#pragma once

#include <cstddef>
#include <utility>

#include "system/Gate.h"
#include "system/Mutex.h"

// Carries work from any number of producer threads to one consumer, oldest first.
// Producers Post; the one consumer Takes, sleeping on the gate while the queue is empty.
// Elements come out in the order in which their Post calls took the lock.
//
// The consumer takes the whole shared list at once, under one lock, as its batch, and works
// through the batch on its own: producers and the consumer then meet on the lock once for each
// batch instead of once for each element, which in a burst cost both threads more than the
// element itself. The queue is the batch and the shared list behind it.
//
// The gate is open exactly while the queue holds a node. It is opened and closed only under
// m_mutex, in the same locked step as the change that makes its new state true, so a Post
// cannot slip between the consumer's look at the list and its wait: the consumer hands out the
// last node of a batch only in the step that takes the next batch or, finding none, closes
// the gate.
//
// Not for work that must be refused under pressure: the queue has no bound.
template <class TYPE, class ARG_TYPE>
class draDispatchFifo {
public:
    draDispatchFifo() : m_gate(false), m_head(NULL), m_tail(NULL), m_batch(NULL), m_batchHeld(false) {}
    draDispatchFifo(const draDispatchFifo&) = delete;
    draDispatchFifo& operator=(const draDispatchFifo&) = delete;

    // Discards every element still queued without handling it, oldest first. No producer may
    // still reach the queue.
    ~draDispatchFifo()
    {
        kovAutoLockFastMutex lock(m_mutex);
        m_gate.Close();
        discard(m_batch);
        discard(m_head);
        m_tail = NULL;
    }

    // Appends a copy of `entry`. Blocks only to take the lock. When the node cannot be
    // allocated, the queue stays unchanged and the failure passes on to the caller.
    void Post(ARG_TYPE entry)
    {
        Node* node = new Node(entry);  // outside the lock: the consumer need not wait for it
        kovAutoLockFastMutex lock(m_mutex);
        if (m_tail == NULL) {
            m_head = m_tail = node;
            if (!m_batchHeld) m_gate.Open();
        } else {
            m_tail->next = node;
            m_tail = node;
        }
    }

    // Waits without a time limit until an element is queued, then moves the oldest one into
    // `entry`. For the one consumer thread only.
    void Take(TYPE& entry)
    {
        while (m_batch == NULL) {  // the queue was empty at the last look
            m_gate.Wait();
            kovAutoLockFastMutex lock(m_mutex);
            nextBatch();  // none after a wake-up that finds nothing
        }
        Node* node = m_batch;
        m_batch = node->next;
        if (m_batch == NULL) {
            kovAutoLockFastMutex lock(m_mutex);
            nextBatch();
        }
        entry = std::move(node->item);
        delete node;
    }

private:
    struct Node {
        explicit Node(ARG_TYPE entry) : next(NULL), item(entry) {}
        Node* next;  // the following, newer node
        TYPE item;
    };

    // Under m_mutex: the shared list becomes the batch; when it is empty, so is the queue.
    void nextBatch()
    {
        m_batch = m_head;
        m_head = m_tail = NULL;
        m_batchHeld = m_batch != NULL;
        if (!m_batchHeld) m_gate.Close();
    }

    static void discard(Node*& list)
    {
        while (list != NULL) {
            Node* node = list;
            list = node->next;
            delete node;
        }
    }

    kovFastMutex m_mutex;
    kovGate m_gate;   // opened and closed under m_mutex
    Node* m_head;     // the oldest node of the shared list; guarded by m_mutex
    Node* m_tail;     // the newest node of the shared list; guarded by m_mutex
    Node* m_batch;    // the consumer's batch, oldest first; the consumer's own
    bool m_batchHeld;  // whether the consumer holds a batch; guarded by m_mutex
};
