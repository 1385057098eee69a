/*
 * Builds random linear least-squares problems in a Sumo optimiser and computes the same step and
 * cost densely with OpenCV, so the two can be compared. The constructor adds states, then
 * observations, then a prior per state, keeping its own copy of the H, K, z and information given
 * to the library. The dense side rebuilds the normal equations from those copies and the library's
 * current state values. Block creation has to come before iterating, because it supplies the block
 * range each iteration is given.
 */
#include "problem.h"

#include <cmath>
#include <map>

namespace optimiser_test {

namespace {

cv::Mat randomSpd(std::mt19937 &rng, unsigned n) {
  std::normal_distribution<double> g(0.0, 1.0);
  cv::Mat B(n, n, CV_64F);
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j < n; ++j) B.at<double>(i, j) = g(rng);
  cv::Mat S = B * B.t() + 0.5 * cv::Mat::eye(n, n, CV_64F);
  return S;
}

}  // namespace

// Appends to truth and states together, so one index serves both. The start value and the truth
// are separate draws, which leaves the optimiser a real distance to move.
Sumo_StateVector *Problem::addState(Sumo_Branch *branch, unsigned n) {
  Sumo_StateVector *s = pSumoStateVectorNew(&sumo_, branch, n, nullptr, cb_);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n);
  for (double &v : x) v = g(rng_);
  std::vector<double> t(n);
  for (double &v : t) v = g(rng_);
  truth.push_back(t);
  Vec init(x);
  bSumoStateVectorInit(&sumo_, s, &init.v);
  states.push_back(s);
  return s;
}

// Entries of on index states, so those states must already exist. H gets one row-major r x n block
// per listed state, in the same order; a and t matter only for the robust kind.
Sumo_Obs *Problem::addObs(const std::vector<int> &on, int kind, unsigned r, double a, double t) {
  std::normal_distribution<double> g(0.0, 1.0);
  ObsEntry entry;
  entry.states = on;
  entry.model = std::make_unique<LinearModel>();
  entry.model->r = r;
  for (int i : on) {
    const size_t n = states[i]->x.values.rows;
    std::vector<double> H(r * n);
    for (double &h : H) h = g(rng_);
    entry.model->H.push_back(H);
  }
  const unsigned mz = kind == SUMO_OBS_F ? r + 1 : r;  // implicit: z of another size
  if (kind == SUMO_OBS_F) {
    entry.model->K.resize(r * mz);
    for (double &k : entry.model->K) k = g(rng_);
  }
  // Consistent priors get unit information. prior_ stays false until the constructor has added its
  // other observations, so those get a random matrix even with consistent data.
  entry.info = prior_ && consistent_ ? cv::Mat::eye(mz, mz, CV_64F) : randomSpd(rng_, mz);
  entry.z.resize(mz);
  for (double &v : entry.z) v = g(rng_);
  if (consistent_) {
    // z with h(truth) = z (explicit) or F(truth, z) = 0 (implicit, least-norm z).
    cv::Mat h = cv::Mat::zeros(r, 1, CV_64F);
    for (size_t i = 0; i < on.size(); ++i) {
      const size_t n = states[on[i]]->x.values.rows;
      for (unsigned q = 0; q < r; ++q)
        for (size_t k = 0; k < n; ++k) h.at<double>(q) += entry.model->H[i][q * n + k] * truth[on[i]][k];
    }
    cv::Mat zt;
    if (kind == SUMO_OBS_F) {
      cv::Mat K((int)r, (int)mz, CV_64F, entry.model->K.data());
      // K has one more column than rows, so K * K^T is r x r and can be inverted. Multiplying this
      // z by K gives -h, hence h + K z = 0 at the truth.
      zt = K.t() * (K * K.t()).inv() * (-h);
    } else {
      zt = h;
    }
    for (unsigned q = 0; q < mz; ++q) entry.z[q] = zt.at<double>(q);
  }
  Vec z(entry.z);
  Sym info(mz);
  for (unsigned i = 0; i < mz; ++i)
    for (unsigned j = 0; j <= i; ++j) info.set(i, j, entry.info.at<double>(i, j));
  std::vector<Sumo_StateVector *> ss;
  for (int i : on) ss.push_back(states[i]);
  Sumo_Obs *o = nullptr;
  if (kind == SUMO_OBS_H) o = pSumoObsH(&sumo_, &z.v, &info.s, linearFn, nullptr, ss.data(), (int)ss.size());
  else if (kind == SUMO_OBS_H_ROBUST)
    o = pSumoObsHRobust(&sumo_, &z.v, &info.s, linearFn, nullptr, ss.data(), a, t, (int)ss.size());
  else o = pSumoObsF(&sumo_, &z.v, &info.s, linearFn, nullptr, ss.data(), (int)ss.size());
  // The library holds a bare pointer to the model. It stays valid when entry is moved or obs
  // grows, because the model lives on the heap behind a unique_ptr.
  if (o) o->z.user_data = entry.model.get();
  entry.obs = o;
  obs.push_back(std::move(entry));
  return o;
}

Problem::Problem(const std::string &shape, unsigned seed, QuillonCallbackStruct *callbacks,
                 bool withImplicit, bool withRobust, bool consistent)
    : cb_(callbacks), rng_(seed), consistent_(consistent) {
  pSumoForm(&sumo_, callbacks);
  std::uniform_int_distribution<int> rdim(1, 4);
  // Kinds cycle with k: 0 explicit, 1 implicit, 2 robust, 3 explicit again; a disabled kind falls
  // back to explicit. Robust ones take the default t of 1e9, so they stay quadratic unless their
  // error exceeds that.
  auto kindFor = [&](int k) {
    if (withImplicit && k % 3 == 1) return (int)SUMO_OBS_F;
    if (withRobust && k % 3 == 2) return (int)SUMO_OBS_H_ROBUST;
    return (int)SUMO_OBS_H;
  };
  int k = 0;
  if (shape == "chain") {
    for (unsigned n : {3u, 2u, 4u, 1u, 5u, 2u}) addState(nullptr, n);
    for (int i = 0; i + 1 < 6; ++i) addObs({i, i + 1}, kindFor(k++), (unsigned)rdim(rng_));
  } else if (shape == "tree") {
    // Three motion states, each with a sub-branch of two small states; one of them has a
    // second sub-branch.
    std::vector<Sumo_StateVector *> motion;
    for (int m = 0; m < 3; ++m) motion.push_back(addState(nullptr, 4));
    std::map<int, std::vector<int>> subs;
    for (int m = 0; m < 3; ++m) {
      // Motion states are 0 to 2, so the sub-branch states become 3,4 then 5,6 then 7,8, and the
      // extra one is 9.
      Sumo_Branch *b = pSumoBranchNewFromState(&sumo_, motion[m]);
      for (int q = 0; q < 2; ++q) {
        addState(b, 2);
        subs[m].push_back((int)states.size() - 1);
      }
    }
    Sumo_Branch *b2 = pSumoBranchNewFromState(&sumo_, motion[1]);
    addState(b2, 3);
    subs[1].push_back((int)states.size() - 1);
    for (int m = 0; m < 3; ++m)
      for (int s : subs[m]) addObs({s, m}, kindFor(k++), (unsigned)rdim(rng_));
    // These two observations link different motion states, so the three groups are coupled: {3, 0,
    // 1} and {2, 8, 0}.
    addObs({subs[0][0], 0, 1}, kindFor(k++), 3);
    addObs({2, subs[2][1], 0}, kindFor(k++), 4);
  } else if (shape == "dense") {
    for (unsigned n : {2u, 3u, 2u, 3u}) addState(nullptr, n);
    addObs({0, 1, 2}, kindFor(k++), 4);
    addObs({3, 1}, kindFor(k++), 3);
    addObs({2, 3, 0}, kindFor(k++), 2);
    addObs({1, 3}, kindFor(k++), 4);
  } else if (shape == "single") {
    addState(nullptr, 9);
    for (int q = 0; q < 4; ++q) addObs({0}, kindFor(k++), 4);
  } else if (shape == "wide") {
    // One state tied to many: a long row list for the threaded Schur jobs.
    addState(nullptr, 3);
    for (int q = 0; q < 20; ++q) {
      addState(nullptr, 1 + q % 3);
      addObs({0, q + 1}, kindFor(k++), 2);
    }
  }
  // A prior on every state keeps the normal matrix well conditioned.
  prior_ = true;
  // Each prior has as many rows as its state has values. With consistent data its z also comes
  // from truth, so it does not pull the solution away.
  for (int i = 0; i < (int)states.size(); ++i) addObs({i}, SUMO_OBS_H, (unsigned)states[i]->x.values.rows);
}

// The body runs before the members are destroyed, so the models are still alive while the library
// frees its observations.
Problem::~Problem() { vSumoFree(&sumo_, cb_); }

bool Problem::createBlocks() { return bSumoCreateOffdiagBlocksBranch(&sumo_, sumo_.root, &first_, &last_); }

// Passes on the first_ and last_ that createBlocks stored; until then they are 0 and -1.
Gan_Bool Problem::iterate(double lambda, int *accepted, double *decrease) {
  return bSumoLevMarqIterationBranchGen(&sumo_, sumo_.root, nullptr, 1, 1, first_, lambda, last_,
                                        accepted, decrease, cb_);
}

// Reorders by the library's index, which need not match creation order, so the result lines up
// with denseStep.
std::vector<double> Problem::values() const {
  std::vector<const Sumo_StateVector *> byIndex(states.size());
  for (auto *s : states) byIndex[s->index] = s;
  std::vector<double> out;
  for (auto *s : byIndex)
    for (size_t k = 0; k < s->x.values.rows; ++k) out.push_back(s->x.values.data[k]);
  return out;
}

namespace {

struct Lin {
  cv::Mat J;  // r x total
  cv::Mat v;  // r x 1
  cv::Mat W;  // r x r
};

}  // namespace

// Columns of J follow the index-ordered offsets; states the observation does not touch keep zero
// columns. v is signed so that a positive step along J reduces it.
static Lin linearise(const Problem &p, const ObsEntry &o, const std::vector<int> &offset, int total) {
  const unsigned r = o.model->r;
  Lin l;
  l.J = cv::Mat::zeros(r, total, CV_64F);
  cv::Mat h = cv::Mat::zeros(r, 1, CV_64F);
  for (size_t i = 0; i < o.states.size(); ++i) {
    const Sumo_StateVector *s = p.states[o.states[i]];
    const size_t n = s->x.values.rows;
    for (unsigned q = 0; q < r; ++q)
      for (size_t k = 0; k < n; ++k) {
        const double hq = o.model->H[i][q * n + k];
        l.J.at<double>(q, offset[s->index] + (int)k) = hq;
        h.at<double>(q) += hq * s->x.values.data[k];
      }
  }
  cv::Mat z(o.z, true);
  if (o.obs->type == SUMO_OBS_F) {
    const int mz = (int)o.z.size();
    cv::Mat K((int)r, mz, CV_64F, const_cast<double *>(o.model->K.data()));
    cv::Mat F = h + K * z;
    l.v = -F;
    cv::Mat Sigma = o.info.inv(cv::DECOMP_CHOLESKY);
    // The measurement covariance is carried through K and inverted. With information diag(4, 1)
    // and K = [1 -1] this is 1 / (0.25 + 1) = 0.8.
    l.W = (K * Sigma * K.t()).inv(cv::DECOMP_CHOLESKY);
  } else {
    l.v = z - h;
    l.W = o.info.clone();
    if (o.obs->type == SUMO_OBS_H_ROBUST) {
      const double e = cv::Mat(l.v.t() * o.info * l.v).at<double>(0);
      // An error equal to t still counts as an inlier. Above it the weight drops by a: e = 32, t =
      // 4, a = 8 turns a weight of 2 into 0.25.
      if (e > o.obs->t) l.W = l.W / o.obs->a;
    }
  }
  return l;
}

// Running sum of state sizes in index order: sizes 3, 2, 4 give offsets 0, 3, 5 and total 9.
static void offsets(const Problem &p, std::vector<int> &offset, int &total) {
  offset.assign(p.states.size(), 0);
  std::vector<int> dim(p.states.size());
  for (auto *s : p.states) dim[s->index] = (int)s->x.values.rows;
  total = 0;
  for (size_t i = 0; i < dim.size(); ++i) {
    offset[i] = total;
    total += dim[i];
  }
}

std::vector<double> Problem::denseStep(double lambda) const {
  std::vector<int> offset;
  int total;
  offsets(*this, offset, total);
  cv::Mat N = cv::Mat::zeros(total, total, CV_64F), g = cv::Mat::zeros(total, 1, CV_64F);
  for (const ObsEntry &o : obs) {
    // Entries whose creation returned null stay in obs, so they are skipped here along with
    // eliminated ones.
    if (!o.obs || o.obs->eliminated) continue;
    const Lin l = linearise(*this, o, offset, total);
    N += l.J.t() * l.W * l.J;
    g += l.J.t() * l.W * l.v;
  }
  // Lambda is added equally to each diagonal element, not scaled by the diagonal.
  N += lambda * cv::Mat::eye(total, total, CV_64F);
  cv::Mat dx;
  cv::solve(N, g, dx, cv::DECOMP_CHOLESKY);
  return std::vector<double>(dx.begin<double>(), dx.end<double>());
}

double Problem::denseResidual() const {
  std::vector<int> offset;
  int total;
  offsets(*this, offset, total);
  double sum = 0.0;
  for (const ObsEntry &o : obs) {
    if (!o.obs || o.obs->eliminated) continue;
    const Lin l = linearise(*this, o, offset, total);
    // For explicit kinds the supplied information is used, since linearise has already divided l.W
    // by a for outliers and the threshold needs the undivided error.
    cv::Mat W = o.obs->type == SUMO_OBS_F ? l.W : o.info;
    const double e = cv::Mat(l.v.t() * W * l.v).at<double>(0);
    // The constant term makes the cost continuous at e = t. With a = 4 and t = 4, e = 16 costs 4 +
    // 3 = 7.
    if (o.obs->type == SUMO_OBS_H_ROBUST && e > o.obs->t)
      sum += e / o.obs->a + (1.0 - 1.0 / o.obs->a) * o.obs->t;
    else
      sum += e;
  }
  return sum;
}

}  // namespace optimiser_test
