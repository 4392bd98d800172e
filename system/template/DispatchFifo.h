#pragma once

#include <cstddef>

#include "system/Gate.h"
#include "system/Mutex.h"

// Carries work from any number of producer threads to one consumer, oldest first.
// Producers Post; the one consumer Takes, sleeping on the gate while the queue is empty.
// Elements come out in the order in which their Post calls took the lock.
//
// The gate is open exactly while the list holds a node. It is opened and closed only under
// m_mutex, in the same locked step as the list change that makes its new state true, so a
// Post cannot slip between the consumer's look at the list and its wait.
//
// Not for work that must be refused under pressure: the queue has no bound.
template <class TYPE, class ARG_TYPE>
class draDispatchFifo {
public:
    draDispatchFifo() : m_gate(false), m_head(NULL), m_tail(NULL) {}
    draDispatchFifo(const draDispatchFifo&) = delete;
    draDispatchFifo& operator=(const draDispatchFifo&) = delete;

    // Discards every element still queued without handling it. No producer may still reach
    // the queue.
    ~draDispatchFifo()
    {
        kovAutoLockFastMutex lock(m_mutex);
        m_gate.Close();
        while (m_head != NULL) {
            Node* node = m_head;
            m_head = node->next;
            delete node;
        }
        m_tail = NULL;
    }

    // Appends a copy of `entry`. Blocks only to take the lock. When the node cannot be
    // allocated, the queue stays unchanged and the failure passes on to the caller.
    void Post(ARG_TYPE entry)
    {
        kovAutoLockFastMutex lock(m_mutex);
        Node* node = new Node(entry);
        if (m_tail == NULL) {
            m_head = m_tail = node;
            m_gate.Open();
        } else {
            m_tail->next = node;
            m_tail = node;
        }
    }

    // Waits without a time limit until an element is queued, then moves the oldest one into
    // `entry`. For the one consumer thread only.
    void Take(TYPE& entry)
    {
        for (;;) {
            m_gate.Wait();
            kovAutoLockFastMutex lock(m_mutex);
            Node* node = m_head;
            if (node == NULL) {  // a wake-up that finds nothing
                m_gate.Close();
                continue;
            }
            m_head = node->next;
            entry = node->item;
            delete node;
            if (m_head == NULL) {
                m_tail = NULL;
                m_gate.Close();
            }
            return;
        }
    }

private:
    struct Node {
        explicit Node(ARG_TYPE entry) : next(NULL), item(entry) {}
        Node* next;  // the following, newer node
        TYPE item;
    };

    kovFastMutex m_mutex;
    kovGate m_gate;   // opened and closed under m_mutex
    Node* m_head;     // the oldest node; guarded by m_mutex
    Node* m_tail;     // the newest node; guarded by m_mutex
};
