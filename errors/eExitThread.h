#pragma once

// Thrown to end the current socket thread; its run wrapper catches it.
class eExitThread
{
};
