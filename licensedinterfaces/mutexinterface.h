#pragma once

class MutexInterface
{
public:
    virtual ~MutexInterface() {}

    virtual int lock() = 0;
    virtual int unlock() = 0;
};

// Holds the host mutex for one scope; a null mutex means no locking.
class X2MutexLocker
{
public:
    explicit X2MutexLocker(MutexInterface* pMutex) : m_pMutex(pMutex)
    {
        if (m_pMutex)
            m_pMutex->lock();
    }
    ~X2MutexLocker()
    {
        if (m_pMutex)
            m_pMutex->unlock();
    }
    X2MutexLocker(const X2MutexLocker&) = delete;
    X2MutexLocker& operator=(const X2MutexLocker&) = delete;

private:
    MutexInterface* m_pMutex;
};
