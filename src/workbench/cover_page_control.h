#pragma once

// The choice of the readable first page in front of a sealed file: the
// instruction cover, a custom cover the sender picks, or none. It keeps
// nothing: the host passes what is offered, the active choice, the staged
// custom cover and the last staging error, and receives every action.
// Choosing "Custom" only asks the host to pick and stage a file; the host
// passes `ingredients` once a cover is staged.
#include "api/exchanged_models.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace tressel {

struct CoverPageControlInputs {
    bool offerInstruction = false;
    bool offerCustom = false;
    CoverSelection selection = CoverSelection::none;
    std::optional<QString> customCoverName;     // the staged cover's name as picked
    std::optional<QString> customCoverSummary;  // its one-line summary
    std::optional<QString> customCoverError;    // the last staging failure
    std::function<void(CoverSelection)> onSelectionChanged;  // "Instruction", "None"
    std::function<void()> onCustomRequested;                 // "Custom"
    std::function<void()> onCustomRemoved;                   // "Remove" on the staged cover
};

class CoverPageControl : public QWidget {
    Q_OBJECT
public:
    // From this width on, the label and the choices stand in one row.
    static constexpr int kOneRowWidth = 680;

    explicit CoverPageControl(CoverPageControlInputs inputs, QWidget* parent = nullptr);
    void setInputs(CoverPageControlInputs inputs);
    const CoverPageControlInputs& inputs() const { return inputs_; }
    bool oneRow() const { return oneRow_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void placeHeader(int width);

    CoverPageControlInputs inputs_;
    bool oneRow_ = false;
    QBoxLayout* header_ = nullptr;
    QLabel* label_ = nullptr;
    QWidget* choices_ = nullptr;
    QVBoxLayout* details_ = nullptr;
};

}  // namespace tressel
