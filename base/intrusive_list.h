// Linking and unlinking nodes of intrusive doubly-linked lists: the hash chains and the lists of
// handles, commands, tables, entries, array elements, engine records and cached pages.
#ifndef KELTO_BASE_INTRUSIVE_LIST_H
#define KELTO_BASE_INTRUSIVE_LIST_H

// A list of Node objects linked through the members Next (towards the tail) and Prev (towards
// the head); the owner keeps the head in *ppHead and, when it needs one, the tail in *ppTail
// (ppTail is null for a list without a tail). Next and Prev default to pNext and pPrev.
//
// Invariants: the head has a null Prev, the tail a null Next; an empty list has a null head
// (and a null tail). Following Next from the head reaches every node once, the tail last.

// Links p in front of the head; it is also the tail when the list was empty.
template <typename Node, Node *Node::*Next = &Node::pNext, Node *Node::*Prev = &Node::pPrev>
void OvListPushFront(Node *p, Node **ppHead, Node **ppTail = nullptr) {
    p->*Prev = nullptr;
    p->*Next = *ppHead;
    if (*ppHead)
        (*ppHead)->*Prev = p;
    else if (ppTail)
        *ppTail = p;
    *ppHead = p;
}

// Links p after the tail; it is also the head when the list was empty.
template <typename Node, Node *Node::*Next = &Node::pNext, Node *Node::*Prev = &Node::pPrev>
void OvListPushBack(Node *p, Node **ppHead, Node **ppTail) {
    OvListPushFront<Node, Prev, Next>(p, ppTail, ppHead);
}

// Takes p out of its list, moving the head (and the tail) on when p was there, and clears p's
// links.
template <typename Node, Node *Node::*Next = &Node::pNext, Node *Node::*Prev = &Node::pPrev>
void OvListUnlink(Node *p, Node **ppHead, Node **ppTail = nullptr) {
    if (p->*Prev)
        (p->*Prev)->*Next = p->*Next;
    else
        *ppHead = p->*Next;
    if (p->*Next)
        (p->*Next)->*Prev = p->*Prev;
    else if (ppTail)
        *ppTail = p->*Prev;
    p->*Next = nullptr;
    p->*Prev = nullptr;
}

#endif
