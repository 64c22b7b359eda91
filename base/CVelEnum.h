#pragma once

// Root of sockets and registries. Lower layers hold sockets through it (an error
// that owns a socket deletes it through this root) without knowing what they are.
class CVelEnum
{
public:
    CVelEnum() = default;
    CVelEnum(const CVelEnum&) = delete;
    CVelEnum& operator=(const CVelEnum&) = delete;
    virtual ~CVelEnum() = default;
};
