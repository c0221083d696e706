#include "toolbox_test.h"

#include <toolbox/factory_reset.h>
#include <updater_double.h>
#include <vuxo_hal/vuxo_hal_nvm.h>

using namespace toolbox_test;

namespace {

// An arbitrary address with no object behind it, so nothing in these tests may dereference it.
Updater* const kUpdater = reinterpret_cast<Updater*>(0x1000);

TEST(FactoryReset, FormatsAndPreparesTheRecoveryBundle) {
    storage_double_init();
    put("/ext/apps_data/clock/settings.json", "{}");
    put("/bkp/recovery/update.json", "{}");
    updater_double_reset(0);
    vuxo_hal_nvm_init_early(); // the record in the backup SRAM, writable
    vuxo_hal_nvm_reset();
    factory_reset_perform(kUpdater, false);
    EXPECT_EQ(storage_double_count_below("/ext"), 0u);
    EXPECT_EQ(get("/bkp/recovery/update.json"), "{}");
    const UpdaterDouble* u = updater_double_get();
    EXPECT_EQ(u->prepare_calls, 1u);
    EXPECT_STREQ(u->prepare_path, "/bkp/recovery/update.json");
    EXPECT_TRUE(u->prepare_waited);
    EXPECT_EQ(u->apply_calls, 1u);
    EXPECT_FALSE(u->apply_waited);
    EXPECT_FALSE(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagRebootIntoShippingMode));
}

TEST(FactoryReset, ShippingModeAndFailedPreparation) {
    storage_double_init();
    // The non-zero value makes the preparation fail, so the update must not be applied afterwards.
    updater_double_reset(10);
    vuxo_hal_nvm_init_early();
    vuxo_hal_nvm_reset();
    factory_reset_perform(kUpdater, true);
    const UpdaterDouble* u = updater_double_get();
    EXPECT_TRUE(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagRebootIntoShippingMode));
    EXPECT_EQ(u->prepare_calls, 1u);
    EXPECT_EQ(u->apply_calls, 0u);
}

} // namespace
