// SPDX-License-Identifier: GPL-2.0-only
/*
 * Simulated board for vorlith: the DDR bus monitor and devfreq governor
 * nodes that vorlith reads, served by a real kernel.
 *
 * A platform device "scene-frequency" is registered with devfreq under the
 * userspace governor, with one OPP per frequency of the "freqs" parameter.
 * On the devfreq device sits the attribute group "zarn_governor" (or the
 * name given as "governor_dir"):
 *
 *   ddrinfo_freq_table   the OPPs in MHz, tab-separated, one line
 *   ddrinfo_cur_freq     devfreq's current frequency in MHz
 *   scaling_overflow     counters, set through the control directory
 *   scaling_underflow
 *
 * In debugfs, zarn_pub_monitor/ holds the monitor:
 *
 *   enable   takes "1" or "0", followed by a zero byte or a line end; while
 *            it is on, the driver accounts the elapsed time per frequency
 *            (following devfreq's transitions) and per DDR state. Reading
 *            it gives the last command taken.
 *   status   the report: one "state time" line per DDR state, "light_cnt",
 *            a header line, one "MHz transitions time" line per OPP and
 *            "dfs_cnt"; times in microseconds.
 *
 * The control directory, debugfs vorlith_simboard/, drives the board:
 *
 *   state          the current DDR state by name (active, idle,
 *                  power_down, self_refresh)
 *   report         a fixed status text: opening it for writing with
 *                  truncation starts a new text, writes append to it
 *   fixed_report   1 while status shows the fixed text; write 0 to go
 *                  back to the generated report
 *   refuse_on      an errno number that enable returns for "1" (0: none)
 *   refuse_off     the same for "0"
 *   monitor        0 removes zarn_pub_monitor/, 1 brings it back whole
 *   enable_node    0 removes zarn_pub_monitor/enable, 1 brings it back
 *   status_node    0 removes zarn_pub_monitor/status, 1 brings it back
 *   overflow       the two governor counters
 *   underflow
 *   commands       how many commands enable has taken (read only)
 */
#include <linux/debugfs.h>
#include <linux/devfreq.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pm_opp.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>

#define SIMBOARD_NAME		"scene-frequency"
// Bounds both the freqs parameter and the per-frequency counters in struct simboard, so an index
// below nr_freqs fits each of them.
#define SIMBOARD_MAX_FREQS	20
#define SIMBOARD_REPORT_MAX	(64 * 1024)
#define HZ_PER_MHZ_UL		1000000UL

static unsigned int freqs[SIMBOARD_MAX_FREQS] = {
	256, 512, 768, 1024, 1333, 1536, 1866, 2133,
};
// Overwritten with the number of values given when freqs is set at load: freqs=400,800 makes it 2,
// and the remaining defaults go unused.
static int nr_freqs = 8;
module_param_array(freqs, uint, &nr_freqs, 0444);
MODULE_PARM_DESC(freqs, "DDR frequencies in MHz, ascending (default 256,...,2133)");

static char *governor_dir = "zarn_governor";
module_param(governor_dir, charp, 0444);
MODULE_PARM_DESC(governor_dir, "Name of the governor attribute group");

// The values index state_names and state_ns, so a new state needs its name at the same position.
// DDR_ACTIVE is 0 and so the state of the zeroed board at load.
enum ddr_state {
	DDR_ACTIVE,
	DDR_IDLE,
	DDR_POWER_DOWN,
	DDR_SELF_REFRESH,
	DDR_NR_STATES,
};

static const char * const state_names[DDR_NR_STATES] = {
	"active", "idle", "power_down", "self_refresh",
};

struct simboard {
	struct mutex lock;	/* the accounting and the controls */
	struct devfreq *devfreq;
	// Carries the probe's result to simboard_init. It starts as -ENODEV so that a probe that never
	// ran fails the load too.
	int probe_err;
	struct attribute_group group;
	// Index into freqs, freq_ns and freq_cnt. It starts at 0, which matches the initial_freq that
	// the probe hands to devfreq.
	unsigned int cur_opp;
	enum ddr_state cur_state;

	bool monitor_on;
	// Time up to this moment is already in state_ns and freq_ns; the value counts only while
	// monitor_on is set.
	ktime_t since;
	// Every stretch of time is added once here and once in freq_ns, and both are cleared together,
	// so the two arrays have the same total.
	u64 state_ns[DDR_NR_STATES];
	u64 freq_ns[SIMBOARD_MAX_FREQS];
	u64 freq_cnt[SIMBOARD_MAX_FREQS];
	u64 light_cnt;
	u64 dfs_cnt;
	char last_cmd[2];
	// 0 until the first accepted command, which makes enable read as empty before then.
	size_t last_len;
	u64 commands;

	// One buffer of SIMBOARD_REPORT_MAX bytes, allocated before the driver is registered and freed
	// after it is gone; only the first fixed_len bytes are the text.
	char *fixed;
	size_t fixed_len;
	bool use_fixed;
	u32 refuse_on;
	u32 refuse_off;
	u64 overflow;
	u64 underflow;

	/*
	 * The monitor's debugfs entries have a lock of their own: removing
	 * them waits for their readers, which take the lock above.
	 */
	struct mutex dir_lock;
	// NULL stands for an entry that is not there; the node controls report and decide by that, so
	// a removal has to clear the pointer.
	struct dentry *monitor_dir;
	struct dentry *enable_file;
	struct dentry *status_file;
	struct dentry *ctl_dir;
};

static struct simboard board = {
	.lock = __MUTEX_INITIALIZER(board.lock),
	.dir_lock = __MUTEX_INITIALIZER(board.dir_lock),
	.probe_err = -ENODEV,
};

static struct platform_device *simboard_pdev;

/* Adds the time since the last event to the current frequency and state. */
static void simboard_account(void)
{
	// Callers hold board.lock and call this before they change the frequency or state or turn the
	// monitor off, so the past stretch is charged to the values that were in force during it.
	ktime_t now = ktime_get();
	u64 delta;

	if (!board.monitor_on)
		return;
	// With since at 1000 ns and now at 1500 ns, 500 ns go to the current state and 500 to the
	// current frequency, and since moves to 1500 so that the next call cannot count them again.
	delta = ktime_to_ns(ktime_sub(now, board.since));
	board.state_ns[board.cur_state] += delta;
	board.freq_ns[board.cur_opp] += delta;
	board.since = now;
}

static unsigned int simboard_opp_index(unsigned long hz)
{
	int i;

	for (i = 0; i < nr_freqs; i++)
		if ((unsigned long)freqs[i] * HZ_PER_MHZ_UL == hz)
			return i;
	// A rate that is not in the table counts as the lowest frequency.
	return 0;
}

/* devfreq */

static int simboard_target(struct device *dev, unsigned long *freq, u32 flags)
{
	struct dev_pm_opp *opp;
	unsigned int idx;

	// Rounds *freq to a registered OPP and writes the result back: with the default table and no
	// flags, a request for 600 MHz becomes 768 MHz. That is why the exact comparison in
	// simboard_opp_index finds it.
	opp = devfreq_recommended_opp(dev, freq, flags);
	if (IS_ERR(opp))
		return PTR_ERR(opp);
	// Only the rounded rate is needed from here on, so the reference taken by the lookup is
	// dropped at once.
	dev_pm_opp_put(opp);

	idx = simboard_opp_index(*freq);
	mutex_lock(&board.lock);
	// A request for the frequency already in force is no transition and leaves the counters alone.
	if (idx != board.cur_opp) {
		// Has to come before cur_opp changes, or the time spent at the old frequency would be
		// charged to the new one.
		simboard_account();
		board.cur_opp = idx;
		if (board.monitor_on) {
			board.dfs_cnt++;
			// Counts arrivals: going from 512 to 768 raises the entry of 768 only.
			board.freq_cnt[idx]++;
		}
	}
	mutex_unlock(&board.lock);
	return 0;
}

static int simboard_get_cur_freq(struct device *dev, unsigned long *freq)
{
	mutex_lock(&board.lock);
	*freq = (unsigned long)freqs[board.cur_opp] * HZ_PER_MHZ_UL;
	mutex_unlock(&board.lock);
	return 0;
}

static struct devfreq_dev_profile simboard_profile = {
	.polling_ms = 0,
	.target = simboard_target,
	.get_cur_freq = simboard_get_cur_freq,
};

/* The governor attribute group */

static ssize_t ddrinfo_freq_table_show(struct device *dev,
				       struct device_attribute *attr, char *buf)
{
	int len = 0;
	int i;

	// The tab goes before each value but the first, so 256 and 512 give "256\t512" with no tab
	// ahead of the line end.
	for (i = 0; i < nr_freqs; i++)
		len += sysfs_emit_at(buf, len, "%s%u", i ? "\t" : "", freqs[i]);
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}

static ssize_t ddrinfo_cur_freq_show(struct device *dev,
				     struct device_attribute *attr, char *buf)
{
	unsigned int mhz;

	mutex_lock(&board.lock);
	mhz = freqs[board.cur_opp];
	mutex_unlock(&board.lock);
	return sysfs_emit(buf, "%u\n", mhz);
}

static ssize_t scaling_overflow_show(struct device *dev,
				     struct device_attribute *attr, char *buf)
{
	// debugfs stores this counter straight into the field without board.lock, so reading it takes
	// no lock either.
	return sysfs_emit(buf, "%llu\n", READ_ONCE(board.overflow));
}

static ssize_t scaling_underflow_show(struct device *dev,
				      struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%llu\n", READ_ONCE(board.underflow));
}

static DEVICE_ATTR_RO(ddrinfo_freq_table);
static DEVICE_ATTR_RO(ddrinfo_cur_freq);
static DEVICE_ATTR_RO(scaling_overflow);
static DEVICE_ATTR_RO(scaling_underflow);

static struct attribute *simboard_governor_attrs[] = {
	&dev_attr_ddrinfo_freq_table.attr,
	&dev_attr_ddrinfo_cur_freq.attr,
	&dev_attr_scaling_overflow.attr,
	&dev_attr_scaling_underflow.attr,
	NULL,
};

/* The monitor: zarn_pub_monitor/enable and zarn_pub_monitor/status */

static ssize_t enable_write(struct file *file, const char __user *ubuf,
			    size_t count, loff_t *ppos)
{
	char cmd[2];
	ssize_t ret = count;

	// Both bytes must come in one write, as vorlith sends them. A lone "1" without its zero byte
	// or line end is refused.
	if (count != sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(cmd, ubuf, sizeof(cmd)))
		return -EFAULT;
	if ((cmd[0] != '0' && cmd[0] != '1') ||
	    (cmd[1] != '\0' && cmd[1] != '\n'))
		return -EINVAL;

	mutex_lock(&board.lock);
	// A refusal leaves the accounting, the last command and the command count untouched. When "1"
	// is refused, vorlith falls back to its sampling mode.
	if (cmd[0] == '1' && board.refuse_on) {
		// The control file accepts any 32-bit number, but a return value below -MAX_ERRNO is not
		// an error code; 5000 is therefore returned as -4095.
		ret = -(ssize_t)min_t(u32, board.refuse_on, MAX_ERRNO);
	} else if (cmd[0] == '0' && board.refuse_off) {
		ret = -(ssize_t)min_t(u32, board.refuse_off, MAX_ERRNO);
	} else if (cmd[0] == '1') {
		// Each accepted "1" starts from zero, even when the monitor is already on; the current
		// frequency and state are kept.
		memset(board.state_ns, 0, sizeof(board.state_ns));
		memset(board.freq_ns, 0, sizeof(board.freq_ns));
		memset(board.freq_cnt, 0, sizeof(board.freq_cnt));
		board.light_cnt = 0;
		board.dfs_cnt = 0;
		board.since = ktime_get();
		board.monitor_on = true;
	} else {
		// Books the last stretch while monitor_on is still set, since simboard_account does
		// nothing once it is cleared. The totals stay readable in status until the next "1".
		simboard_account();
		board.monitor_on = false;
	}
	// ret still holds the byte count, 2, unless the command was refused.
	if (ret > 0) {
		memcpy(board.last_cmd, cmd, sizeof(cmd));
		board.last_len = sizeof(cmd);
		board.commands++;
	}
	mutex_unlock(&board.lock);
	return ret;
}

static ssize_t enable_read(struct file *file, char __user *ubuf, size_t count,
			   loff_t *ppos)
{
	char cmd[2];
	size_t len;

	// Copies the command out under the lock, so the transfer to user space runs without it.
	mutex_lock(&board.lock);
	memcpy(cmd, board.last_cmd, sizeof(cmd));
	len = board.last_len;
	mutex_unlock(&board.lock);
	return simple_read_from_buffer(ubuf, count, ppos, cmd, len);
}

static const struct file_operations enable_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = enable_read,
	.write = enable_write,
	.llseek = default_llseek,
};

static void status_generate(struct seq_file *m)
{
	int i;

	// The caller holds board.lock. Booking the time first brings a report read in the middle of a
	// run up to the present; with the monitor off the totals stay as they were.
	simboard_account();
	for (i = 0; i < DDR_NR_STATES; i++)
		seq_printf(m, "%s %llu\n", state_names[i],
			   div_u64(board.state_ns[i], NSEC_PER_USEC));
	// vorlith ends the state section at the line containing "light_cnt" and the frequency section
	// at "dfs_cnt", so neither label may turn up in an earlier line.
	seq_printf(m, "light_cnt: %llu\n", board.light_cnt);
	// vorlith leaves the first line of this section out of its sum, so without this header the
	// lowest frequency would be lost.
	seq_puts(m, "freq(MHz) count time(us)\n");
	for (i = 0; i < nr_freqs; i++)
		seq_printf(m, "%u %llu %llu\n", freqs[i], board.freq_cnt[i],
			   div_u64(board.freq_ns[i], NSEC_PER_USEC));
	seq_printf(m, "dfs_cnt: %llu\n", board.dfs_cnt);
}

static int status_show(struct seq_file *m, void *unused)
{
	// Held for the whole report, so that its lines belong to one moment and the fixed text cannot
	// change halfway. seq_file may call this again with a larger buffer; simboard_account then
	// adds only the time since the previous call.
	mutex_lock(&board.lock);
	if (board.use_fixed)
		seq_write(m, board.fixed, board.fixed_len);
	else
		status_generate(m);
	mutex_unlock(&board.lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(status);

static void simboard_show_enable(void)
{
	// Called with dir_lock held. Without the directory nothing is created, because debugfs would
	// put a file with a NULL parent in its root.
	if (board.monitor_dir && !board.enable_file)
		board.enable_file = debugfs_create_file("enable", 0600,
							board.monitor_dir, NULL,
							&enable_fops);
}

static void simboard_show_status(void)
{
	if (board.monitor_dir && !board.status_file)
		board.status_file = debugfs_create_file("status", 0400,
							board.monitor_dir, NULL,
							&status_fops);
}

static void simboard_show_monitor(void)
{
	// An existing directory is left as it is, so a single node removed from it does not come back
	// through here.
	if (board.monitor_dir)
		return;
	board.monitor_dir = debugfs_create_dir("zarn_pub_monitor", NULL);
	simboard_show_enable();
	simboard_show_status();
}

static void simboard_hide_monitor(void)
{
	// Takes the files along with the directory and waits for calls still running in them. Those
	// take board.lock, so the caller may hold dir_lock but not board.lock.
	debugfs_remove(board.monitor_dir);
	board.monitor_dir = NULL;
	// The file entries went with the directory; a pointer left behind would make a later removal
	// touch a freed entry.
	board.enable_file = NULL;
	board.status_file = NULL;
}

/* The control directory */

static ssize_t state_write(struct file *file, const char __user *ubuf,
			   size_t count, loff_t *ppos)
{
	char name[16];
	int i;

	// Leaves room for the terminator; the longest name with its line end, "self_refresh\n", takes
	// 13 of the 16 bytes.
	if (count == 0 || count >= sizeof(name))
		return -EINVAL;
	if (copy_from_user(name, ubuf, count))
		return -EFAULT;
	name[count] = '\0';
	// Accepts the name with or without a trailing line end and gives its index, or a negative
	// errno for an unknown name.
	i = sysfs_match_string(state_names, name);
	if (i < 0)
		return i;

	mutex_lock(&board.lock);
	// Writing the current state again is no change and does not raise light_cnt.
	if (i != board.cur_state) {
		simboard_account();
		board.cur_state = i;
		if (board.monitor_on)
			board.light_cnt++;
	}
	mutex_unlock(&board.lock);
	return count;
}

static ssize_t state_read(struct file *file, char __user *ubuf, size_t count,
			  loff_t *ppos)
{
	char name[16];
	int len;

	mutex_lock(&board.lock);
	len = scnprintf(name, sizeof(name), "%s\n",
			state_names[board.cur_state]);
	mutex_unlock(&board.lock);
	return simple_read_from_buffer(ubuf, count, ppos, name, len);
}

static const struct file_operations state_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = state_read,
	.write = state_write,
	.llseek = default_llseek,
};

static int report_open(struct inode *inode, struct file *file)
{
	// From this open until the first write, status is an empty report. An open without truncation
	// keeps the old text and the current mode.
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&board.lock);
		board.fixed_len = 0;
		board.use_fixed = true;
		mutex_unlock(&board.lock);
	}
	return 0;
}

static ssize_t report_write(struct file *file, const char __user *ubuf,
			    size_t count, loff_t *ppos)
{
	ssize_t ret;

	// simple_write_to_buffer returns 0 at the end of the buffer, which a writer could retry for
	// ever. A write that crosses the end is cut short first: at position 65000, 536 of 1000 bytes
	// are taken.
	if (count && *ppos >= SIMBOARD_REPORT_MAX)
		return -ENOSPC;
	mutex_lock(&board.lock);
	ret = simple_write_to_buffer(board.fixed, SIMBOARD_REPORT_MAX, ppos,
				     ubuf, count);
	if (ret > 0) {
		// The length follows the furthest byte written, so writing over the beginning of a text
		// does not shorten it.
		board.fixed_len = max_t(size_t, board.fixed_len, *ppos);
		board.use_fixed = true;
	}
	mutex_unlock(&board.lock);
	return ret;
}

static ssize_t report_read(struct file *file, char __user *ubuf, size_t count,
			   loff_t *ppos)
{
	ssize_t ret;

	mutex_lock(&board.lock);
	ret = simple_read_from_buffer(ubuf, count, ppos, board.fixed,
				      board.fixed_len);
	mutex_unlock(&board.lock);
	return ret;
}

static const struct file_operations report_fops = {
	.owner = THIS_MODULE,
	.open = report_open,
	.read = report_read,
	.write = report_write,
	.llseek = default_llseek,
};

static int fixed_report_get(void *data, u64 *val)
{
	*val = READ_ONCE(board.use_fixed);
	return 0;
}

static int fixed_report_set(void *data, u64 val)
{
	if (val > 1)
		return -EINVAL;
	mutex_lock(&board.lock);
	// Only the choice changes; the text is kept, so writing 1 later shows it again.
	board.use_fixed = val;
	mutex_unlock(&board.lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(fixed_report_fops, fixed_report_get,
			 fixed_report_set, "%llu\n");

static int monitor_get(void *data, u64 *val)
{
	mutex_lock(&board.dir_lock);
	*val = board.monitor_dir != NULL;
	mutex_unlock(&board.dir_lock);
	return 0;
}

static int monitor_set(void *data, u64 val)
{
	if (val > 1)
		return -EINVAL;
	// Kept apart from board.lock because hiding the monitor waits for its readers. The accounting
	// goes on while the directory is away.
	mutex_lock(&board.dir_lock);
	if (val)
		simboard_show_monitor();
	else
		simboard_hide_monitor();
	mutex_unlock(&board.dir_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(monitor_fops, monitor_get, monitor_set, "%llu\n");

// Takes the address of the pointer, so that the pointer itself is read under dir_lock.
static int monitor_node_get(struct dentry **node, u64 *val)
{
	mutex_lock(&board.dir_lock);
	*val = *node != NULL;
	mutex_unlock(&board.dir_lock);
	return 0;
}

static int monitor_node_set(struct dentry **node, void (*show)(void), u64 val)
{
	if (val > 1)
		return -EINVAL;
	mutex_lock(&board.dir_lock);
	if (val) {
		show();
	} else {
		// debugfs_remove ignores NULL, so removing a node that is already gone succeeds.
		debugfs_remove(*node);
		*node = NULL;
	}
	mutex_unlock(&board.dir_lock);
	return 0;
}

static int enable_node_get(void *data, u64 *val)
{
	return monitor_node_get(&board.enable_file, val);
}

static int enable_node_set(void *data, u64 val)
{
	return monitor_node_set(&board.enable_file, simboard_show_enable, val);
}
DEFINE_DEBUGFS_ATTRIBUTE(enable_node_fops, enable_node_get, enable_node_set,
			 "%llu\n");

static int status_node_get(void *data, u64 *val)
{
	return monitor_node_get(&board.status_file, val);
}

static int status_node_set(void *data, u64 val)
{
	return monitor_node_set(&board.status_file, simboard_show_status, val);
}
DEFINE_DEBUGFS_ATTRIBUTE(status_node_fops, status_node_get, status_node_set,
			 "%llu\n");

static void simboard_create_controls(void)
{
	struct dentry *dir = debugfs_create_dir(KBUILD_MODNAME, NULL);

	board.ctl_dir = dir;
	debugfs_create_file("state", 0600, dir, NULL, &state_fops);
	debugfs_create_file("report", 0600, dir, NULL, &report_fops);
	// The unsafe variant skips debugfs's own guard against removal during a call; the operations
	// made by DEFINE_DEBUGFS_ATTRIBUTE bring that guard themselves.
	debugfs_create_file_unsafe("fixed_report", 0600, dir, NULL,
				   &fixed_report_fops);
	debugfs_create_u32("refuse_on", 0600, dir, &board.refuse_on);
	debugfs_create_u32("refuse_off", 0600, dir, &board.refuse_off);
	debugfs_create_file_unsafe("monitor", 0600, dir, NULL, &monitor_fops);
	debugfs_create_file_unsafe("enable_node", 0600, dir, NULL,
				   &enable_node_fops);
	debugfs_create_file_unsafe("status_node", 0600, dir, NULL,
				   &status_node_fops);
	debugfs_create_u64("overflow", 0600, dir, &board.overflow);
	debugfs_create_u64("underflow", 0600, dir, &board.underflow);
	debugfs_create_u64("commands", 0400, dir, &board.commands);
}

/* The platform device */

static int simboard_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	int ret;
	int i;

	// The OPPs have to exist before devfreq_add_device, which takes the device's frequency range
	// from them.
	for (i = 0; i < nr_freqs; i++) {
		ret = dev_pm_opp_add(dev, (unsigned long)freqs[i] * HZ_PER_MHZ_UL,
				     0);
		if (ret)
			goto err_opp;
	}

	simboard_profile.initial_freq = (unsigned long)freqs[0] * HZ_PER_MHZ_UL;
	board.devfreq = devfreq_add_device(dev, &simboard_profile,
					   DEVFREQ_GOV_USERSPACE, NULL);
	if (IS_ERR(board.devfreq)) {
		ret = PTR_ERR(board.devfreq);
		dev_err(dev, "devfreq: %d (is governor_userspace loaded?)\n",
			ret);
		goto err_opp;
	}

	// Filled in here rather than statically because the name is a module parameter.
	board.group.name = governor_dir;
	board.group.attrs = simboard_governor_attrs;
	ret = sysfs_create_group(&board.devfreq->dev.kobj, &board.group);
	if (ret)
		goto err_devfreq;

	mutex_lock(&board.dir_lock);
	simboard_show_monitor();
	mutex_unlock(&board.dir_lock);
	simboard_create_controls();
	board.probe_err = 0;
	return 0;

err_devfreq:
	devfreq_remove_device(board.devfreq);
err_opp:
	dev_pm_opp_remove_all_dynamic(dev);
	// The driver core does not pass a probe error on to whoever registers the device, so it is
	// kept for simboard_init.
	board.probe_err = ret;
	return ret;
}

static int simboard_remove(struct platform_device *pdev)
{
	// The controls go first, so that nobody can bring the monitor back afterwards. dir_lock must
	// not be held yet: this waits for running control writes, and some of them take that lock.
	debugfs_remove(board.ctl_dir);
	mutex_lock(&board.dir_lock);
	simboard_hide_monitor();
	mutex_unlock(&board.dir_lock);
	sysfs_remove_group(&board.devfreq->dev.kobj, &board.group);
	devfreq_remove_device(board.devfreq);
	dev_pm_opp_remove_all_dynamic(&pdev->dev);
	return 0;
}

static struct platform_driver simboard_driver = {
	.probe = simboard_probe,
	.remove = simboard_remove,
	.driver = {
		.name = SIMBOARD_NAME,
	},
};

static int __init simboard_init(void)
{
	int ret;
	int i;

	if (nr_freqs < 1 || !governor_dir[0] || strchr(governor_dir, '/'))
		return -EINVAL;
	// Strictly ascending also rules out duplicates: 256,512,512 is refused, as simboard_opp_index
	// would never reach the second 512.
	for (i = 0; i < nr_freqs; i++)
		if (!freqs[i] || (i && freqs[i] <= freqs[i - 1]))
			return -EINVAL;

	// Comes before the registration because the probe creates the report and status files, which
	// use this buffer at once.
	board.fixed = kvzalloc(SIMBOARD_REPORT_MAX, GFP_KERNEL);
	if (!board.fixed)
		return -ENOMEM;

	ret = platform_driver_register(&simboard_driver);
	if (ret)
		goto err_free;

	// Without an id the device is called plain "scene-frequency", the name in the devfreq path
	// that vorlith opens.
	simboard_pdev = platform_device_register_simple(SIMBOARD_NAME,
							PLATFORM_DEVID_NONE,
							NULL, 0);
	if (IS_ERR(simboard_pdev)) {
		ret = PTR_ERR(simboard_pdev);
		goto err_driver;
	}
	/* The probe ran synchronously: fail the load, not just the probe. */
	if (board.probe_err) {
		ret = board.probe_err;
		goto err_device;
	}
	return 0;

err_device:
	platform_device_unregister(simboard_pdev);
err_driver:
	platform_driver_unregister(&simboard_driver);
err_free:
	kvfree(board.fixed);
	return ret;
}

static void __exit simboard_exit(void)
{
	// Runs simboard_remove, which takes away the files that read board.fixed; only then may the
	// buffer be freed.
	platform_device_unregister(simboard_pdev);
	platform_driver_unregister(&simboard_driver);
	kvfree(board.fixed);
}

module_init(simboard_init);
module_exit(simboard_exit);

MODULE_DESCRIPTION("Simulated DDR bus monitor and devfreq governor for vorlith");
MODULE_LICENSE("GPL");
