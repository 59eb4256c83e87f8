#pragma once

#include <QRandomGenerator>
#include <QtGlobal>

// A number from the environment, for the length and seed of randomised tests.
inline qint64 env_number(const char* name, qint64 fallback) {
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok ? value : fallback;
}

// A seed from the environment, or a fresh one; printed so that a failure can be replayed.
inline unsigned env_seed(const char* name) {
    return unsigned(env_number(name, QRandomGenerator::global()->generate()));
}
