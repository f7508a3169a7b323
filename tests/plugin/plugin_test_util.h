/*
 * Gives the plug-in tests a driver running over fake services, together with the interfaces that
 * the driver hands out by name. SetUp checks that the plug-in library loaded, builds the rig from
 * options(), lets prepare() work on the fakes, creates the driver and then queries it. That order
 * matters: settings that the driver reads during construction have to be stored in prepare(),
 * since a test body runs too late for them. Tests act through x and then compare what reached the
 * fakes, using the small record helpers.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asymmetricalequatorialinterface.h"
#include "driver_rig.h"
#include "driverslewstoparkpositioninterface.h"
#include "lines.h"
#include "linkinterface.h"
#include "modalsettingsdialoginterface.h"
#include "mountdriverinterface.h"
#include "openloopmoveinterface.h"
#include "parkinterface.h"
#include "serialportparams2interface.h"
#include "slewtointerface.h"
#include "syncmountinterface.h"
#include "trackingratesinterface.h"
#include "unparkinterface.h"
#include "x2guiinterface.h"

// The driver's interfaces as the host obtains them.
struct Interfaces
{
    explicit Interfaces(MountDriverInterface* d)
        : mount(d),
          link(query<LinkInterface>(d, LinkInterface_Name)),
          sync(query<SyncMountInterface>(d, SyncMountInterface_Name)),
          slew(query<SlewToInterface>(d, SlewToInterface_Name)),
          gem(query<AsymmetricalEquatorialInterface>(d, AsymmetricalEquatorialInterface_Name)),
          move(query<OpenLoopMoveInterface>(d, OpenLoopMoveInterface_Name)),
          tracking(query<TrackingRatesInterface>(d, TrackingRatesInterface_Name)),
          park(query<ParkInterface>(d, ParkInterface_Name)),
          unpark(query<UnparkInterface>(d, UnparkInterface_Name)),
          port(query<SerialPortParams2Interface>(d, SerialPortParams2Interface_Name)),
          dialog(query<ModalSettingsDialogInterface>(d, ModalSettingsDialogInterface_Name)),
          events(query<X2GUIEventInterface>(d, X2GUIEventInterface_Name))
    {}

    // A query that finds nothing leaves its pointer null, so one check here spares the tests a
    // null check before each use.
    bool complete() const
    {
        return mount && link && sync && slew && gem && move && tracking && park && unpark && port && dialog && events;
    }

    MountDriverInterface* mount;
    LinkInterface* link;
    SyncMountInterface* sync;
    SlewToInterface* slew;
    AsymmetricalEquatorialInterface* gem;
    OpenLoopMoveInterface* move;
    TrackingRatesInterface* tracking;
    ParkInterface* park;
    UnparkInterface* unpark;
    SerialPortParams2Interface* port;
    ModalSettingsDialogInterface* dialog;
    X2GUIEventInterface* events;
};

// A driver with every fake, created (not linked) in SetUp; a test links with
// link() when it needs to, which also forgets the connect's records.
class DriverTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a test can use rig and x
    // without checking them.
    void SetUp() override
    {
        ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
        rig = std::make_unique<DriverRig>(options());
        prepare(*rig);
        ASSERT_TRUE(rig->create());
        x = std::make_unique<Interfaces>(rig->driver);
        ASSERT_TRUE(x->complete());
    }

    // Overridden by fixtures that need other services or preloaded settings.
    virtual RigOptions options() const { return RigOptions(); }
    virtual void prepare(DriverRig&) {}

    // A failed assertion here leaves this helper but not the calling test, which goes on with an
    // unlinked driver.
    void link()
    {
        ASSERT_EQ(x->mount->establishLink(), 0);
        rig->clearRecords();
    }

    Lines commands() const { return rig->serial->commands(); }
    Lines hostLog() const { return rig->logger->lines(); }
    Lines diagnostics() const { return rig->diagnosticLines(); }
    int locks() const { return rig->mutex->lockCount(); }
    int unlocks() const { return rig->mutex->unlockCount(); }

    std::unique_ptr<DriverRig> rig;
    // Declared after rig and therefore destroyed first; its pointers lead into the driver that rig
    // holds.
    std::unique_ptr<Interfaces> x;
};
