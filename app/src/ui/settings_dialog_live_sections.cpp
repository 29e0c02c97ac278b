// The two sections of the settings dialog that act at once: the appearance choice and the
// browser integration with the companion extension's folder.

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <tuple>

#include "app/src/appearance/appearance.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_widgets.hpp"
#include "app/src/ui/settings_dialog.hpp"

namespace quillmar::ui {

namespace {

// Builds the two settings-dialog sections whose controls take effect immediately instead of
// waiting for the dialog to close. The appearance section shows the layout and theme choices as
// exclusive button groups. Each button's id is its enum value, so a click casts the id straight
// back and hands it to the Appearance object. A sync lambda copies that object's current state
// back into the buttons whenever it reports a change. The browser section shows whether the
// integration is ready and the extension's folder path, with buttons to open an extensions page,
// open the folder or copy its path.
QString layoutDescription(AppLayout layout) {
    switch (layout) {
        case AppLayout::classic:
            return QStringLiteral("Sidebar, a table of downloads and a details pane.");
        case AppLayout::dashboard:
            return QStringLiteral("A paste box, live speed and downloads as cards.");
        case AppLayout::minimal:
            return QStringLiteral("An icon rail and rows that fill up as they download.");
    }
    // Reached only for a value outside the three named layouts; the caller then gets empty text.
    return {};
}

QString layoutIcon(AppLayout layout) {
    switch (layout) {
        case AppLayout::classic:
            return QStringLiteral("view_sidebar");
        case AppLayout::dashboard:
            return QStringLiteral("dashboard");
        case AppLayout::minimal:
            return QStringLiteral("view_agenda");
    }
    // An enum value outside the three cases gets an empty name, which segment treats as "no icon".
    return {};
}

// The bold font is a copy of the label's own font, so it keeps the family and size the label would
// otherwise use.
QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

QToolButton* segment(const QString& iconName, const QString& text, QWidget* parent) {
    auto* button = choiceChip(text, parent);
    // With an empty icon name the chip keeps its plain text-only style.
    if (!iconName.isEmpty()) {
        setThemedIcon(button, iconName, true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    return button;
}

}  // namespace

QWidget* SettingsDialog::buildAppearance(Appearance* appearance) {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("appearanceSection"));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(heading(QStringLiteral("Appearance"), section));

    column->addWidget(new QLabel(QStringLiteral("Layout"), section));
    auto* layouts = new QHBoxLayout;
    auto* layoutGroup = new QButtonGroup(section);
    // Each button's group id is the layout's enum value cast to int, so idClicked and sync can
    // convert in both directions with static_cast.
    for (const AppLayout layout : {AppLayout::classic, AppLayout::dashboard, AppLayout::minimal}) {
        auto* button = segment(layoutIcon(layout), layoutLabel(layout), section);
        button->setObjectName(QStringLiteral("layout_") + layoutName(layout));
        layoutGroup->addButton(button, static_cast<int>(layout));
        layouts->addWidget(button);
    }
    layouts->addStretch(1);
    column->addLayout(layouts);
    // The text starts empty and is first filled by sync() below.
    auto* description = mutedLabel(QString(), section);
    description->setObjectName(QStringLiteral("layoutDescription"));
    column->addWidget(description);

    column->addWidget(new QLabel(QStringLiteral("Theme"), section));
    auto* themes = new QHBoxLayout;
    auto* themeGroup = new QButtonGroup(section);
    // Same id scheme as the layouts: each theme button's id is its ThemeMode cast to int.
    const std::tuple<ThemeMode, const char*, const char*> modes[] = {
        {ThemeMode::system, "brightness_auto", "System"},
        {ThemeMode::light, "light_mode", "Light"},
        {ThemeMode::dark, "dark_mode", "Dark"}};
    for (const auto& [mode, icon, text] : modes) {
        auto* button = segment(QString::fromLatin1(icon), QString::fromLatin1(text), section);
        button->setObjectName(QStringLiteral("theme_") + themeModeName(mode));
        themeGroup->addButton(button, static_cast<int>(mode));
        themes->addWidget(button);
    }
    themes->addStretch(1);
    column->addLayout(themes);

    // A QPointer so every lambda below can check whether the Appearance object has been destroyed
    // while this section still exists.
    QPointer<Appearance> scope(appearance);
    // Pushes the model's state into the widgets: it checks the matching layout and theme buttons
    // and sets the description for the current layout.
    auto sync = [scope, layoutGroup, themeGroup, description] {
        if (!scope) {
            return;
        }
        layoutGroup->button(static_cast<int>(scope->layout()))->setChecked(true);
        themeGroup->button(static_cast<int>(scope->themeMode()))->setChecked(true);
        description->setText(layoutDescription(scope->layout()));
    };
    // Runs once here so the section opens showing the current choices before any change signal
    // arrives.
    sync();
    // Applied at once; the home page behind the dialog follows.
    connect(layoutGroup, &QButtonGroup::idClicked, section, [scope](int id) {
        if (scope) {
            scope->setLayout(static_cast<AppLayout>(id));
        }
    });
    connect(themeGroup, &QButtonGroup::idClicked, section, [scope](int id) {
        if (scope) {
            scope->setThemeMode(static_cast<ThemeMode>(id));
        }
    });
    // Passing section as the context drops this connection when the section is destroyed. Because
    // of it, the buttons and description follow the model whether a change came from this section
    // or from somewhere else.
    connect(appearance, &Appearance::changed, section, sync);
    return section;
}

QWidget* SettingsDialog::buildBrowser() {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("browserSection"));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(heading(QStringLiteral("Browser integration"), section));

    // With no controller there is no integration data, and the section then shows whatever
    // browserStatusText gives for an empty value.
    const std::optional<BrowserIntegration> browser =
        controller_ ? controller_->browser : std::nullopt;
    bool ready = false;
    // browserStatusText reports through ready whether the integration works; ready picks the icon,
    // its colour and whether the text turns red.
    const QString status = browserStatusText(browser, &ready);
    QLabel* statusText = nullptr;
    auto* statusRow = iconLine(ready ? QStringLiteral("check_circle") : QStringLiteral("error"),
                               &statusText, section);
    statusText->setObjectName(QStringLiteral("browserStatus"));
    statusText->setText(status);
    // Takes the first QLabel child of the row. This can be the text label itself, which is why the
    // callback below compares against statusText before painting a pixmap.
    auto* icon = statusRow->findChild<QLabel*>();
    // The error colour is read from Brand::scheme() inside the callback rather than captured here,
    // so each call uses the scheme in force at that moment.
    Brand::followTheme(statusText, [icon, statusText, ready] {
        const QColor error = Brand::scheme().error;
        if (icon != nullptr && icon != statusText) {
            icon->setPixmap(
                iconPixmap(ready ? QStringLiteral("check_circle") : QStringLiteral("error"), 18,
                           ready ? brand::done : error));
        }
        if (!ready) {
            statusText->setStyleSheet(QStringLiteral("color: %1;").arg(error.name()));
        }
    });
    column->addWidget(statusRow);

    auto* help = new QLabel(
        QStringLiteral("Install the extension: click your browser below. Its extensions page "
                       "opens and this folder's path is copied. Turn on Developer mode, choose "
                       "\"Load unpacked\", paste the path into the folder box and press Select "
                       "Folder."),
        section);
    help->setWordWrap(true);
    column->addWidget(help);
    // Selectable, fixed-width text, so the path can be copied by hand as well as through the Copy
    // path button.
    auto* folder = new QLabel(extensionFolder(), section);
    folder->setObjectName(QStringLiteral("extensionFolder"));
    folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folder->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    column->addWidget(folder);
    // A build without the extension: nothing to install or open, and the section says so.
    const bool present = extensionFolderPresent();
    if (!present) {
        auto* missing = errorLabel(section);
        missing->setObjectName(QStringLiteral("extensionMissing"));
        missing->setText(
            QStringLiteral("This folder does not exist: this copy of Quillmar came without the "
                           "extension."));
        column->addWidget(missing);
    }

    auto* buttons = new QHBoxLayout;
    if (browser) {
        // A button appears only for browsers that browserLaunchFor accepts; any other name listed
        // in the integration is skipped.
        for (const std::string& name : browser->browsers) {
            const QString browserName = qstr(name);
            if (!browserLaunchFor(browserName)) {
                continue;
            }
            auto* install = dialogButton(QStringLiteral("Install in ") + browserName, section);
            install->setObjectName(QStringLiteral("install_") + browserName);
            // Install and Open folder are disabled when the folder is missing. Copy path stays
            // enabled because it only copies the path text.
            install->setEnabled(present);
            setThemedIcon(install, QStringLiteral("extension"));
            connect(install, &QPushButton::clicked, this,
                    [this, browserName] { openExtensionsPage(browserName); });
            buttons->addWidget(install);
        }
    }
    auto* open = dialogButton(QStringLiteral("Open folder"), section);
    open->setObjectName(QStringLiteral("openFolderButton"));
    open->setEnabled(present);
    setThemedIcon(open, QString::fromLatin1(icons::openFolder));
    connect(open, &QPushButton::clicked, this, &SettingsDialog::openExtensionFolder);
    auto* copy = dialogButton(QStringLiteral("Copy path"), section);
    copy->setObjectName(QStringLiteral("copyPathButton"));
    setThemedIcon(copy, QStringLiteral("content_copy"));
    connect(copy, &QPushButton::clicked, this,
            [] { QApplication::clipboard()->setText(extensionFolder()); });
    buttons->addWidget(open);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return section;
}

// Checks again at click time rather than trusting the state from when the section was built, since
// the folder can disappear while the dialog is open. When an openFolder hook is set it replaces
// the default openFile call.
void SettingsDialog::openExtensionFolder() {
    // The extension folder itself, which is what the person is told to load; a folder that is
    // not there (any more) opens nothing.
    if (!extensionFolderPresent()) {
        return;
    }
    if (hooks_.openFolder) {
        hooks_.openFolder(extensionFolder());
    } else {
        openFile(extensionFolder());
    }
}

}  // namespace quillmar::ui
