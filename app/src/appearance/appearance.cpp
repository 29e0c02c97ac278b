/*
 * Keeps the home-page layout and theme choices in an Appearance object and translates them to and
 * from the names stored in ui.json. load reads the file once at start; each setter that changes a
 * value emits changed() and then rewrites the whole file. AppearanceScope hangs one Appearance on
 * a root object as a dynamic property, which objects below find by walking their parent chain.
 */
#include "app/src/appearance/appearance.hpp"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QVariant>

namespace quillmar::ui {
namespace {

// The dynamic property that marks a scope root; install and of must use the same name.
constexpr const char* scopeProperty = "quillmarAppearance";

}  // namespace

QString layoutName(AppLayout layout) {
    switch (layout) {
        case AppLayout::classic:
            return QStringLiteral("classic");
        case AppLayout::dashboard:
            return QStringLiteral("dashboard");
        case AppLayout::minimal:
            return QStringLiteral("minimal");
    }
    // Reached only for a value outside the enumerators, which is then written out as "classic".
    return QStringLiteral("classic");
}

QString layoutLabel(AppLayout layout) {
    switch (layout) {
        case AppLayout::classic:
            return QStringLiteral("Classic");
        case AppLayout::dashboard:
            return QStringLiteral("Dashboard");
        case AppLayout::minimal:
            return QStringLiteral("Minimal");
    }
    return QStringLiteral("Classic");
}

QString themeModeName(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::system:
            return QStringLiteral("system");
        case ThemeMode::light:
            return QStringLiteral("light");
        case ThemeMode::dark:
            return QStringLiteral("dark");
    }
    return QStringLiteral("system");
}

// Tries each enumerator's stored name, so a name round-trips through layoutName; the match is
// case-sensitive, so the label "Classic" gives nothing.
std::optional<AppLayout> layoutFromName(const QString& name) {
    for (AppLayout layout : {AppLayout::classic, AppLayout::dashboard, AppLayout::minimal}) {
        if (layoutName(layout) == name) {
            return layout;
        }
    }
    return std::nullopt;
}

std::optional<ThemeMode> themeModeFromName(const QString& name) {
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
        if (themeModeName(mode) == name) {
            return mode;
        }
    }
    return std::nullopt;
}

Appearance::Appearance(QString uiFile, AppLayout layout, ThemeMode mode)
    : uiFile_(std::move(uiFile)), layout_(layout), themeMode_(mode) {}

// The path is kept even when the file is missing or unreadable, so the first change creates the
// file there.
std::unique_ptr<Appearance> Appearance::load(const QString& dataFolder) {
    const QString path = QDir(dataFolder).filePath(QStringLiteral("ui.json"));
    AppLayout layout = AppLayout::classic;
    ThemeMode mode = ThemeMode::system;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        // Text that is not valid JSON, or a top-level JSON array, leaves both defaults in place.
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject object = document.object();
            // A member that is missing, not a text or no known name keeps its default alone.
            layout = layoutFromName(object.value(QStringLiteral("layout")).toString())
                         .value_or(AppLayout::classic);
            mode = themeModeFromName(object.value(QStringLiteral("theme")).toString())
                       .value_or(ThemeMode::system);
        }
    }
    // Built with new because the constructor is private and out of make_unique's reach.
    return std::unique_ptr<Appearance>(new Appearance(path, layout, mode));
}

void Appearance::setLayout(AppLayout layout) {
    // Returning early keeps an unchanged value from emitting changed() or rewriting the file.
    if (layout == layout_) {
        return;
    }
    layout_ = layout;
    changedValue();
}

void Appearance::setThemeMode(ThemeMode mode) {
    if (mode == themeMode_) {
        return;
    }
    themeMode_ = mode;
    changedValue();
}

void Appearance::changedValue() {
    // Listeners hear of the change before the write, so a failed write does not hold it back.
    emit changed();
    // Written whole through a temporary file that replaces the old one, so quick successive
    // changes leave the last choice and never a mixed file. Errors are ignored: the choice stays
    // in effect for this run.
    QJsonObject object;
    object.insert(QStringLiteral("layout"), layoutName(layout_));
    object.insert(QStringLiteral("theme"), themeModeName(themeMode_));
    QSaveFile file(uiFile_);
    if (file.open(QIODevice::WriteOnly)) {
        // QJsonObject keeps its keys sorted, which puts "layout" before "theme".
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
        // commit() puts the finished temporary in place of ui.json; if writing failed, the old
        // file stays as it was.
        file.commit();
    }
}

void AppearanceScope::install(QObject* root, Appearance* appearance) {
    // Stored as a plain QObject pointer: the scope does not own the Appearance, which has to stay
    // alive while objects below may look it up.
    root->setProperty(scopeProperty, QVariant::fromValue(static_cast<QObject*>(appearance)));
}

Appearance* AppearanceScope::of(const QObject* object) {
    // The nearest object carrying the property wins; if its value is not an Appearance the result
    // is null, and no scope further up is tried.
    for (const QObject* o = object; o != nullptr; o = o->parent()) {
        const QVariant value = o->property(scopeProperty);
        if (value.isValid()) {
            return qobject_cast<Appearance*>(value.value<QObject*>());
        }
    }
    return nullptr;
}

}  // namespace quillmar::ui
